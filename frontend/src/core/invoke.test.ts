import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("./transport", () => ({ transport: () => ({ invoke, subscribe: vi.fn() }) }));

const { InvokeTimeoutError, errorText, invokeCommand } = await import("./invoke");

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockReset();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("invokeCommand", () => {
  it.each([
    { timeoutMs: undefined, message: "'settings_get_all' did not respond within 30s" },
    { timeoutMs: 1500, message: "'settings_get_all' did not respond within 1.5s" },
  ])("a command that never answers fails after its limit ($timeoutMs)", async ({ timeoutMs, message }) => {
    invoke.mockReturnValue(new Promise(() => undefined));
    const call = invokeCommand("settings_get_all", {}, "test", { timeoutMs });
    const outcome = expect(call).rejects.toMatchObject({ name: "InvokeTimeoutError", message });
    await vi.advanceTimersByTimeAsync((timeoutMs ?? 30_000) - 1);
    let settled = false;
    call.catch(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
    await expect(call).rejects.toBeInstanceOf(InvokeTimeoutError);
  });

  it("an answer in time clears its timer", async () => {
    invoke.mockResolvedValue({ minimizeToTray: "false" });
    await expect(invokeCommand("settings_get_all")).resolves.toEqual({ minimizeToTray: "false" });
    expect(vi.getTimerCount()).toBe(0);
    expect(invoke).toHaveBeenCalledWith("settings_get_all", {});
  });

  it("a limit of 0 waits as long as the command takes", async () => {
    let answer: (value: unknown) => void = () => undefined;
    invoke.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const call = invokeCommand("sync_execute", { batchId: "b" }, "test", { timeoutMs: 0 });
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    answer(null);
    await expect(call).resolves.toBeNull();
  });

  it("the core's error text is passed on and logged as it is", async () => {
    invoke.mockRejectedValue("Sync is paused");
    await expect(invokeCommand("sync_start", { pairId: "p" }, "sync")).rejects.toBe("Sync is paused");
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^\[.*Z\] \[sync\] invoke:error$/), {
      command: "sync_start",
      error: "Sync is paused",
    });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["Account not found", "Account not found"],
    [{ code: 7 }, '{"code":7}'],
    [null, "null"],
    [undefined, "undefined"],
  ])("%o reads %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

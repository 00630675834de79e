import { beforeEach, describe, expect, it, vi } from "vitest";

const subscribe = vi.fn();
vi.mock("./transport", () => ({ transport: () => ({ invoke: vi.fn(), subscribe }) }));

const { createListenerGroup } = await import("./events");

beforeEach(() => {
  subscribe.mockReset();
  vi.restoreAllMocks();
});

describe("createListenerGroup", () => {
  it("dispose ends every subscription of the group", async () => {
    const ends = [vi.fn().mockResolvedValue(undefined), vi.fn().mockResolvedValue(undefined)];
    subscribe.mockResolvedValueOnce(ends[0]).mockResolvedValueOnce(ends[1]);
    const group = createListenerGroup("test");
    await group.add("sync:start", () => undefined);
    await group.add("activity:changed", () => undefined);
    await group.dispose();
    expect(ends[0]).toHaveBeenCalledTimes(1);
    expect(ends[1]).toHaveBeenCalledTimes(1);
  });

  it("a subscription that completes after dispose is ended at once", async () => {
    let complete: (end: () => Promise<void>) => void = () => undefined;
    subscribe.mockReturnValue(new Promise((resolve) => (complete = resolve)));
    const group = createListenerGroup("test");
    const adding = group.add("sync:progress", () => undefined);
    await group.dispose();
    const end = vi.fn().mockResolvedValue(undefined);
    complete(end);
    await adding;
    expect(end).toHaveBeenCalledTimes(1);
  });

  it("a failed subscription is a warning and the group goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const end = vi.fn().mockResolvedValue(undefined);
    subscribe.mockRejectedValueOnce("no such event").mockResolvedValueOnce(end);
    const group = createListenerGroup("home");
    await expect(group.add("sync:complete", () => undefined)).resolves.toBeUndefined();
    await group.add("sync:error", () => undefined);
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/\[home\] Failed to listen for 'sync:complete'$/), {
      error: "no such event",
    });
    await group.dispose();
    expect(end).toHaveBeenCalledTimes(1);
  });
});

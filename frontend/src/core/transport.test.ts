import { describe, expect, it, vi } from "vitest";
import { createWebKitTransport } from "./transport";

function fakeWindow() {
  return {} as Window;
}

describe("the window's transport", () => {
  it("sends the arguments as JSON text and reads the answer", async () => {
    const postMessage = vi.fn().mockResolvedValue({ minimizeToTray: "false" });
    const transport = createWebKitTransport({ postMessage }, fakeWindow());
    await expect(transport.invoke("settings_update", { key: "a", value: "b" })).resolves.toEqual({
      minimizeToTray: "false",
    });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "settings_update", args: '{"key":"a","value":"b"}' });
  });

  it("a refused message fails with the core's text", async () => {
    const postMessage = vi.fn().mockRejectedValue(new Error("Command foo not found"));
    const transport = createWebKitTransport({ postMessage }, fakeWindow());
    await expect(transport.invoke("foo", {})).rejects.toBe("Command foo not found");
  });

  it("events reach every handler of their name until it unsubscribes", async () => {
    const target = fakeWindow();
    let nextId = 40;
    const postMessage = vi.fn(async ({ cmd }: { cmd: string }) => (cmd === "event.listen" ? ++nextId : null));
    const transport = createWebKitTransport({ postMessage }, target);
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await transport.subscribe("sync:complete", first);
    await transport.subscribe("sync:complete", second);
    expect(postMessage).toHaveBeenCalledWith({ cmd: "event.listen", args: '{"event":"sync:complete"}' });

    target.__tolvaren_event!("sync:complete", { batchId: "b1" });
    target.__tolvaren_event!("sync:error", { batchId: "b2" });
    expect(first).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledWith({ batchId: "b1" });
    expect(second).toHaveBeenCalledTimes(1);

    await stopFirst();
    expect(postMessage).toHaveBeenLastCalledWith({
      cmd: "event.unlisten",
      args: '{"event":"sync:complete","eventId":41}',
    });
    target.__tolvaren_event!("sync:complete", { batchId: "b3" });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);
  });

  it("a handler that throws does not keep the event from the others", async () => {
    const target = fakeWindow();
    const transport = createWebKitTransport({ postMessage: vi.fn().mockResolvedValue(1) }, target);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const after = vi.fn();
    await transport.subscribe("activity:changed", () => {
      throw new Error("broken");
    });
    await transport.subscribe("activity:changed", after);
    target.__tolvaren_event!("activity:changed", null);
    expect(after).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });
});

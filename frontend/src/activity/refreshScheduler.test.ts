import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRefreshScheduler } from "./refreshScheduler";

let hidden = false;
let loads = 0;
let finishLoad: (() => void) | null = null;
const scrolls = vi.fn();

// A load that ends when the test says so, to see what happens meanwhile.
function scheduler(holdLoads = false) {
  return createRefreshScheduler({
    delayMs: 250,
    isHidden: () => hidden,
    load: () => {
      loads += 1;
      return holdLoads ? new Promise<void>((resolve) => (finishLoad = resolve)) : Promise.resolve();
    },
    scrollToTop: scrolls,
  });
}

async function finish() {
  const release = finishLoad;
  finishLoad = null;
  release?.();
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  loads = 0;
  finishLoad = null;
  scrolls.mockReset();
});
afterEach(() => vi.useRealTimers());

describe("refreshing the activity panel", () => {
  it("refreshes once, 250 ms after the last trigger of a burst, and scrolls to the top", async () => {
    const refresh = scheduler();
    for (let i = 0; i < 20; i += 1) {
      if (i > 0) await vi.advanceTimersByTimeAsync(5);
      refresh.trigger();
    }
    await vi.advanceTimersByTimeAsync(249);
    expect(loads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(loads).toBe(1);
    expect(scrolls).toHaveBeenCalledTimes(1);
  });

  it("keeps triggers during a refresh as one more refresh afterwards", async () => {
    const refresh = scheduler(true);
    refresh.trigger();
    await vi.advanceTimersByTimeAsync(250);
    expect(loads).toBe(1);
    refresh.trigger();
    refresh.trigger();
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads).toBe(1);
    await finish();
    await vi.advanceTimersByTimeAsync(250);
    expect(loads).toBe(2);
    await finish();
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads).toBe(2);
  });

  it("does nothing while hidden and reloads once when shown again", async () => {
    const refresh = scheduler();
    refresh.trigger();
    hidden = true;
    await refresh.visibilityChanged();
    refresh.trigger();
    refresh.trigger();
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads).toBe(0);
    hidden = false;
    await refresh.visibilityChanged();
    expect(loads).toBe(1);
    expect(scrolls).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads).toBe(1);
  });

  it("shown again during a refresh, waits for it and refreshes once more", async () => {
    const refresh = scheduler(true);
    refresh.trigger();
    await vi.advanceTimersByTimeAsync(250);
    hidden = true;
    await refresh.visibilityChanged();
    hidden = false;
    void refresh.visibilityChanged();
    expect(loads).toBe(1);
    await finish();
    await vi.advanceTimersByTimeAsync(250);
    expect(loads).toBe(2);
  });

  it("cancels a waiting refresh when it is disposed", async () => {
    const refresh = scheduler();
    refresh.trigger();
    refresh.dispose();
    await vi.advanceTimersByTimeAsync(1000);
    expect(loads).toBe(0);
  });
});

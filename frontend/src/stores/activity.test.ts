import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ConflictItem } from "../activity/conflicts";
import type { ActivityEvent } from "../activity/types";

const invoke = vi.fn();
const subscribe = vi.fn();
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe }) }));

const { useActivityStore } = await import("./activity");
const { useUiStore } = await import("./ui");

function entry(n: number, level = "info"): ActivityEvent {
  return {
    id: `e${n}`,
    timestamp: new Date(Date.UTC(2026, 11, 14, 12, 0, 0) - n * 1000).toISOString(),
    level,
    category: "sync",
    accountId: null,
    syncPairId: null,
    title: `Entry ${n}`,
    detail: null,
    relatedBatchId: null,
  };
}

function conflict(id: string): ConflictItem {
  return { id, syncPairId: "p1", relativePath: `${id}.txt`, detectedAt: "2026-12-14T12:00:00Z" };
}

// A core whose log holds `log`; every command answers at once unless a
// handler for it is given.
function core(log: ActivityEvent[], handlers: Record<string, (args: any) => unknown> = {}) {
  invoke.mockImplementation(async (command: string, args: any) => {
    if (handlers[command]) return handlers[command](args);
    if (command === "logs_query") return log.slice(args.offset, args.offset + args.limit);
    if (command === "sync_list_conflicts") return [];
    return null;
  });
}

function queries() {
  return invoke.mock.calls.filter(([command]) => command === "logs_query").map(([, args]) => args);
}

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});

describe("paging through the log", () => {
  it("pages on from the first page when two views load it at once", async () => {
    const log = Array.from({ length: 250 }, (_, n) => entry(n));
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    core(log, {
      logs_query: async (args) => {
        if (first) {
          first = false;
          await held;
        }
        return log.slice(args.offset, args.offset + args.limit);
      },
    });
    const store = useActivityStore();
    const slow = store.fetchEvents();
    await store.fetchEvents();
    release();
    await slow;
    expect(store.events).toHaveLength(100);
    expect(store.isLoading).toBe(false);
    await store.loadMoreEvents();
    expect(queries().at(-1)).toEqual({ limit: 100, offset: 100 });
    expect(store.events).toHaveLength(200);
  });

  it("loads 250 entries in pages of 100, 100 and 50, then knows there is no more", async () => {
    core(Array.from({ length: 250 }, (_, n) => entry(n)));
    const store = useActivityStore();
    expect(store.hasMore).toBe(true);
    await store.fetchEvents();
    expect(store.events).toHaveLength(100);
    await store.loadMoreEvents();
    expect(store.hasMore).toBe(true);
    await store.loadMoreEvents();
    expect(store.events.map((e) => e.id)).toEqual(Array.from({ length: 250 }, (_, n) => `e${n}`));
    expect(store.hasMore).toBe(false);
    await store.loadMoreEvents();
    expect(queries()).toEqual([
      { limit: 100, offset: 0 },
      { limit: 100, offset: 100 },
      { limit: 100, offset: 200 },
    ]);
  });

  it("holds at most 300 entries of a large log, and a refresh shrinks it to the newest 100", async () => {
    core(Array.from({ length: 1000 }, (_, n) => entry(n)));
    const store = useActivityStore();
    await store.fetchEvents();
    for (let i = 0; i < 5; i += 1) await store.loadMoreEvents();
    expect(store.events).toHaveLength(300);
    expect(store.hasMore).toBe(false);
    expect(queries()).toHaveLength(3);
    await store.fetchEvents();
    expect(store.events).toHaveLength(100);
    expect(store.hasMore).toBe(true);
  });

  it("appends only entries it does not hold yet, but still moves on by the whole page", async () => {
    // Two new entries came in between the pages: the second page repeats
    // the first page's last two.
    const first = Array.from({ length: 100 }, (_, n) => entry(n));
    const second = [entry(98), entry(99), ...Array.from({ length: 98 }, (_, n) => entry(100 + n))];
    core([], { logs_query: (args) => (args.offset === 0 ? first : second) });
    const store = useActivityStore();
    await store.fetchEvents();
    await store.loadMoreEvents();
    expect(store.events).toHaveLength(198);
    expect(new Set(store.events.map((e) => e.id)).size).toBe(198);
    await store.loadMoreEvents();
    expect(queries().at(-1)).toEqual({ limit: 100, offset: 200 });
  });

  it("drops a next page while a load runs, but never holds back a reset load", async () => {
    const pending: ((page: ActivityEvent[]) => void)[] = [];
    core([], { logs_query: () => new Promise((resolve) => pending.push(resolve)) });
    const store = useActivityStore();
    const reset = store.fetchEvents();
    expect(store.isLoading).toBe(true);
    void store.loadMoreEvents();
    const again = store.fetchEvents();
    expect(queries()).toHaveLength(2);
    for (const release of pending) release([entry(1)]);
    await Promise.all([reset, again]);
    expect(store.isLoading).toBe(false);
  });

  it("keeps what it holds and says so when a page fails", async () => {
    core(Array.from({ length: 100 }, (_, n) => entry(n)));
    const store = useActivityStore();
    await store.fetchEvents();
    core([], { logs_query: () => Promise.reject("database is locked") });
    await store.loadMoreEvents();
    expect(store.events).toHaveLength(100);
    expect(store.isLoadingMore).toBe(false);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/fetchEvents failed$/), {
      error: "database is locked",
    });
    expect(useUiStore().toasts).toEqual([
      expect.objectContaining({
        level: "error",
        title: "Couldn't load activity",
        detail: "The activity feed may be out of date.",
      }),
    ]);
  });
});

describe("the whole log for an export", () => {
  it("reads 1,200 entries in pages of 500, whatever the panel holds", async () => {
    const log = Array.from({ length: 1200 }, (_, n) => entry(n));
    core(log);
    const store = useActivityStore();
    await store.fetchEvents();
    invoke.mockClear();
    expect(await store.fetchAllEvents()).toEqual(log);
    expect(queries()).toEqual([
      { limit: 500, offset: 0 },
      { limit: 500, offset: 500 },
      { limit: 500, offset: 1000 },
    ]);
    expect(store.events).toHaveLength(100);
  });

  it("fails as a whole when one page fails", async () => {
    const log = Array.from({ length: 700 }, (_, n) => entry(n));
    core(log, { logs_query: (args) => (args.offset === 0 ? log.slice(0, 500) : Promise.reject("gone")) });
    await expect(useActivityStore().fetchAllEvents()).rejects.toBe("gone");
  });
});

describe("the Errors filter", () => {
  it("shows only error entries and shows everything again under All", async () => {
    core([entry(1, "info"), entry(2, "warning"), entry(3, "error")]);
    const store = useActivityStore();
    await store.fetchEvents();
    store.setFilter("error");
    expect(store.filteredEvents.map((e) => e.id)).toEqual(["e3"]);
    store.setFilter("all");
    expect(store.filteredEvents).toHaveLength(3);
  });
});

describe("conflicts", () => {
  it("stores the choice, drops the conflict at once and asks for the list again", async () => {
    core([], { sync_list_conflicts: () => [conflict("c2")] });
    const store = useActivityStore();
    store.conflicts = [conflict("c1"), conflict("c2")];
    core([], { sync_list_conflicts: () => new Promise(() => undefined) });
    expect(await store.resolveConflict("c1", "keep_local")).toBe(true);
    expect(invoke).toHaveBeenCalledWith("sync_resolve_conflict", { conflictId: "c1", resolution: "keep_local" });
    expect(store.unresolvedConflicts.map((c) => c.id)).toEqual(["c2"]);
    expect(invoke).toHaveBeenLastCalledWith("sync_list_conflicts", {});
    expect(console.info).toHaveBeenCalledWith(expect.stringMatching(/Conflict c1 resolved with keep_local$/));
  });

  it("keeps a conflict whose choice was not stored and tells the user", async () => {
    core([], { sync_resolve_conflict: () => Promise.reject("database is locked") });
    const store = useActivityStore();
    store.conflicts = [conflict("c1")];
    expect(await store.resolveConflict("c1", "keep_remote")).toBe(false);
    expect(store.unresolvedConflicts).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/Failed to resolve conflict c1$/), {
      error: "database is locked",
    });
    expect(useUiStore().toasts).toEqual([
      expect.objectContaining({
        level: "error",
        title: "Could not resolve conflict",
        detail: "Your choice was not applied. Please try again.",
      }),
    ]);
  });

  it("keeps the last list when the conflicts cannot be read", async () => {
    core([], { sync_list_conflicts: () => Promise.reject("locked") });
    const store = useActivityStore();
    store.conflicts = [conflict("c1")];
    await store.fetchConflicts();
    expect(store.conflicts).toEqual([conflict("c1")]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/fetchConflicts failed$/), { error: "locked" });
  });
});

describe("clearing and deleting", () => {
  it("a clear empties the list and ends the paging; a failed one changes nothing", async () => {
    core(Array.from({ length: 100 }, (_, n) => entry(n)), { logs_clear: () => Promise.reject("locked") });
    const store = useActivityStore();
    await store.fetchEvents();
    await store.clearEvents();
    expect(store.events).toHaveLength(100);
    expect(store.hasMore).toBe(true);
    expect(useUiStore().toasts).toEqual([]);

    core([]);
    await store.clearEvents();
    expect(invoke).toHaveBeenLastCalledWith("logs_clear", {});
    expect(store.events).toEqual([]);
    expect(store.hasMore).toBe(false);
  });

  it("a delete removes that entry only once the core deleted it", async () => {
    core([entry(1), entry(2)], { logs_delete: () => Promise.reject("locked") });
    const store = useActivityStore();
    await store.fetchEvents();
    await store.deleteEvent("e1");
    expect(store.events).toHaveLength(2);
    core([entry(1), entry(2)]);
    await store.deleteEvent("e1");
    expect(invoke).toHaveBeenLastCalledWith("logs_delete", { id: "e1" });
    expect(store.events.map((e) => e.id)).toEqual(["e2"]);
  });
});

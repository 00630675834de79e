import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe: vi.fn() }) }));

const { useSyncPairsStore } = await import("./syncPairs");
const { samplePair } = await import("./syncPairs.fixture");
type SyncPair = import("./syncPairs").SyncPair;

const pair = (id: string, accountId: string, fields: Partial<SyncPair> = {}) =>
  samplePair(id, accountId, `${accountId}:${id}`, fields);

// A command that answers only when the test says so.
function held() {
  let settle!: { resolve: (value?: unknown) => void; reject: (error: unknown) => void };
  const promise = new Promise((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

async function storeWith(pairs: SyncPair[]) {
  const store = useSyncPairsStore();
  invoke.mockResolvedValueOnce(pairs);
  await store.fetchPairs("a");
  invoke.mockReset();
  return store;
}

describe("the syncPairs store", () => {
  it("lists one account's pairs or all, grouped by account in list order", async () => {
    const store = useSyncPairsStore();
    invoke.mockResolvedValueOnce([pair("p1", "a"), pair("p2", "b"), pair("p3", "a")]);
    await store.fetchPairs();
    expect(invoke).toHaveBeenCalledWith("sync_pair_list", { accountId: null });
    expect(Object.keys(store.pairsByAccount)).toEqual(["a", "b"]);
    expect(store.pairsByAccount.a.map((p) => p.id)).toEqual(["p1", "p3"]);

    invoke.mockResolvedValueOnce([pair("p2", "b")]);
    await store.fetchPairs("b");
    expect(invoke).toHaveBeenLastCalledWith("sync_pair_list", { accountId: "b" });
    expect(store.pairs.map((p) => p.id)).toEqual(["p2"]);
  });

  it("a failed list keeps the pairs and logs the operation", async () => {
    const store = await storeWith([pair("p1", "a")]);
    invoke.mockRejectedValueOnce("SQLite error: database is locked");
    await store.fetchPairs("a");
    expect(store.pairs.map((p) => p.id)).toEqual(["p1"]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/fetchPairs failed$/), expect.anything());
  });

  it("a created pair gets an id and both times, and the core's answer is appended", async () => {
    const store = await storeWith([pair("p1", "a")]);
    const { id: _id, createdAt: _c, updatedAt: _u, ...fields } = pair("x", "a", { remotePath: "a:Documents" });
    invoke.mockImplementationOnce(async (_cmd, args) => ({ ...args.pair, localPath: "/stored" }));
    const created = await store.createPair(fields);

    const [command, args] = invoke.mock.calls[0];
    expect(command).toBe("sync_pair_create");
    expect(args.pair.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(args.pair.createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(args.pair.updatedAt).toBe(args.pair.createdAt);
    expect(args.pair.remotePath).toBe("a:Documents");
    expect(created?.localPath).toBe("/stored");
    expect(store.pairs.map((p) => p.localPath)).toEqual(["/home/ann/p1", "/stored"]);
  });

  it("a failed creation answers null and adds nothing", async () => {
    const store = await storeWith([]);
    invoke.mockRejectedValueOnce("UNIQUE constraint failed");
    const { id: _id, createdAt: _c, updatedAt: _u, ...fields } = pair("x", "a");
    expect(await store.createPair(fields)).toBeNull();
    expect(store.pairs).toEqual([]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/createPair failed$/), expect.anything());
  });

  it("an update shows at once and sends only the changed fields", async () => {
    const store = await storeWith([pair("p1", "a")]);
    const answer = held();
    invoke.mockReturnValueOnce(answer.promise);
    const update = store.updatePair("p1", { conflictResolution: "manual" });

    expect(store.pairs[0].conflictResolution).toBe("manual");
    expect(store.pairs[0].updatedAt).not.toBe("2026-01-01T00:00:00.000Z");
    expect(invoke).toHaveBeenCalledWith("sync_pair_update", { id: "p1", updates: { conflictResolution: "manual" } });
    answer.resolve(null);
    await update;
    expect(store.pairs[0].conflictResolution).toBe("manual");
  });

  it("a failed update puts the old values back", async () => {
    const store = await storeWith([pair("p1", "a")]);
    invoke.mockRejectedValueOnce("Not found: p1");
    await store.updatePair("p1", { maxDeletionGuard: 0, isActive: false });
    expect(store.pairs[0]).toEqual(pair("p1", "a"));
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/updatePair failed$/), expect.anything());
  });

  it("a failed update leaves a later one that reached the core in place", async () => {
    const store = await storeWith([pair("p1", "a")]);
    const first = held();
    invoke.mockReturnValueOnce(first.promise).mockResolvedValueOnce(null);
    const failing = store.updatePair("p1", { syncMode: "one_way" });
    await store.updatePair("p1", { conflictResolution: "manual" });
    first.reject("database is locked");
    await failing;
    expect(store.pairs[0].syncMode).toBe("bidirectional");
    expect(store.pairs[0].conflictResolution).toBe("manual");
  });

  it("an update of a pair the list does not hold sends nothing", async () => {
    const store = await storeWith([pair("p1", "a")]);
    await store.updatePair("gone", { isActive: false });
    expect(invoke).not.toHaveBeenCalled();
  });

  it("a removal drops the pair only once the core removed it", async () => {
    const store = await storeWith([pair("p1", "a"), pair("p2", "a")]);
    invoke.mockRejectedValueOnce("database is locked").mockResolvedValueOnce(null);
    expect(await store.removePair("p1")).toBe(false);
    expect(store.pairs.map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(await store.removePair("p1")).toBe(true);
    expect(invoke).toHaveBeenLastCalledWith("sync_pair_delete", { id: "p1" });
    expect(store.pairs.map((p) => p.id)).toEqual(["p2"]);
  });

  it("clearing an account drops its pairs without a command", async () => {
    const store = await storeWith([pair("p1", "a"), pair("p2", "b"), pair("p3", "a")]);
    store.clearPairsForAccount("a");
    expect(store.pairs.map((p) => p.id)).toEqual(["p2"]);
    expect(invoke).not.toHaveBeenCalled();
  });
});

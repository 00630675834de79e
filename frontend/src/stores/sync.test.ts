import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const handlers = new Map<string, (payload: unknown) => void>();
const unsubscribed: string[] = [];
const subscribe = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
  handlers.set(event, handler);
  return async () => {
    handlers.delete(event);
    unsubscribed.push(event);
  };
});
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe }) }));

const { useSyncStore } = await import("./sync");
const { useUiStore } = await import("./ui");
const { useSettingsStore } = await import("./settings");
const { useAccountsStore } = await import("./accounts");
const { useSyncPairsStore } = await import("./syncPairs");

type Answers = Record<string, unknown | ((args: Record<string, unknown>) => unknown)>;

// Answers by command name; a function answer may throw to fail the call.
function answer(answers: Answers) {
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    if (!(command in answers)) throw new Error(`unexpected command ${command}`);
    const value = answers[command];
    return typeof value === "function" ? (value as (a: Record<string, unknown>) => unknown)(args) : value;
  });
}

function commands(): string[] {
  return invoke.mock.calls.map(([command]) => command as string);
}

function toasts() {
  return useUiStore().toasts.map(({ level, title, detail }) => ({ level, title, detail }));
}

function emit(event: string, payload: unknown) {
  const handler = handlers.get(event);
  if (!handler) throw new Error(`nobody listens to ${event}`);
  handler(payload);
}

function plan(fields: Record<string, unknown> = {}) {
  return {
    batchId: "batch-1",
    syncPairId: "pair-1",
    totalCreates: 2,
    totalUpdates: 0,
    totalDeletes: 0,
    deletionGuardTriggered: false,
    ...fields,
  };
}

function seedPairAndAccount() {
  useAccountsStore().accounts = [{ id: "acc-1", name: "Work", provider: "onedrive", rcloneRemoteName: "work", status: "idle" }];
  useSyncPairsStore().pairs = [{ id: "pair-1", accountId: "acc-1", localPath: "/home/u/Documents" } as never];
}

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  subscribe.mockClear();
  handlers.clear();
  unsubscribed.length = 0;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("startSync", () => {
  it("applies a plan with changes and follows the batch until it is applied", async () => {
    seedPairAndAccount();
    useSettingsStore().settings.notifyOnSyncStart = "inapp";
    answer({ sync_start: plan(), sync_execute: null });
    const store = useSyncStore();
    await store.startSync("pair-1");

    expect(invoke.mock.calls).toEqual([
      ["sync_start", { pairId: "pair-1", triggerSource: "manual" }],
      ["sync_execute", { batchId: "batch-1" }],
    ]);
    expect(store.activeSyncs["batch-1"]).toMatchObject({ syncPairId: "pair-1", completed: 0, total: 1, speed: 0 });
    expect(store.globalStatus).toBe("syncing");
    expect(toasts()).toEqual([{ level: "info", title: "Sync started", detail: "Documents" }]);
  });

  it.each([
    ["nothing to do", plan({ totalCreates: 0 })],
    ["only deletions of which the guard allows none", plan({ totalCreates: 0, totalDeletes: 3, deletionGuardTriggered: true })],
  ])("does not apply a plan with %s", async (_name, answerPlan) => {
    answer({ sync_start: answerPlan });
    const store = useSyncStore();
    await store.startSync("pair-1");
    expect(commands()).toEqual(["sync_start"]);
    expect(store.isSyncing).toBe(false);
  });

  it("says why a plan the deletion guard stopped was not applied, and where the limit is", async () => {
    seedPairAndAccount();
    answer({ sync_start: plan({ totalDeletes: 120, deletionGuardTriggered: true }) });
    await useSyncStore().startSync("pair-1");
    const [toast] = useUiStore().toasts;
    expect(useUiStore().toasts).toHaveLength(1);
    expect(toast).toMatchObject({ level: "warning", title: "Sync blocked by the deletion guard", duration: 0 });
    expect(toast.detail).toMatch(/^Documents: this sync would delete 120 files,.*Settings › Safety/);
  });

  it("shows nothing for an empty plan", async () => {
    useSettingsStore().settings.notifyOnSyncStart = "both";
    answer({ sync_start: plan({ totalCreates: 0 }) });
    await useSyncStore().startSync("pair-1");
    expect(toasts()).toEqual([]);
  });

  it("logs a failed plan and shows nothing", async () => {
    answer({
      sync_start: () => {
        throw "Sync is paused";
      },
    });
    await useSyncStore().startSync("pair-1");
    expect(toasts()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/startSync failed$/), {
      pairId: "pair-1",
      error: "Sync is paused",
    });
  });

  it("drops the entry when the apply cannot start", async () => {
    answer({
      sync_start: plan(),
      sync_execute: () => {
        throw "Sync pair pair-1 is already syncing";
      },
    });
    const store = useSyncStore();
    await store.startSync("pair-1");
    expect(store.activeSyncs).toEqual({});
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/executeSync failed$/), expect.anything());
  });
});

describe("progress events", () => {
  beforeEach(async () => {
    await useSyncStore().initEventListeners();
  });

  it("make an entry for a batch the page did not start", () => {
    const store = useSyncStore();
    emit("sync:progress", { batchId: "auto-1", syncPairId: "pair-9", completed: 55, total: 1000, currentFile: "a.txt", speed: 5000, direction: "to_remote" });
    expect(store.activeSyncs["auto-1"]).toMatchObject({ syncPairId: "pair-9", completed: 55, total: 1000, currentFile: "a.txt" });
    expect(store.aggregateProgress).toEqual({ completed: 55, total: 1000 });
    expect(store.uploadSpeedKBps).toBeCloseTo(5000 / 1024);
    expect(store.downloadSpeedKBps).toBe(0);
  });

  it("without a pair id or a speed keep what the entry had", () => {
    const store = useSyncStore();
    emit("sync:progress", { batchId: "b", syncPairId: "pair-9", completed: 1, total: 10, currentFile: "a", speed: 10_240, direction: "to_local" });
    emit("sync:progress", { batchId: "b", completed: 5, total: 10, currentFile: "a", speed: null, direction: "to_local" });
    expect(store.activeSyncs.b).toMatchObject({ syncPairId: "pair-9", completed: 5, speed: 10_240 });
    expect(store.downloadSpeedKBps).toBeCloseTo(10);
    emit("sync:progress", { batchId: "b", syncPairId: "", completed: 6, total: 10, currentFile: "a", direction: "to_local" });
    expect(store.activeSyncs.b.syncPairId).toBe("pair-9");
    expect(store.downloadSpeedKBps).toBeCloseTo(10);
  });

  it("that change nothing shown leave the entry as it was", () => {
    const store = useSyncStore();
    const report = { batchId: "b", syncPairId: "p", completed: 1, total: 10, currentFile: "a", speed: 100, direction: "to_remote" };
    emit("sync:progress", report);
    const before = store.activeSyncs.b;
    emit("sync:progress", { ...report, direction: "to_local" });
    expect(store.activeSyncs.b).toBe(before);
  });

  it("sum over batches", () => {
    const store = useSyncStore();
    emit("sync:progress", { batchId: "a", completed: 1, total: 4, speed: 0 });
    emit("sync:progress", { batchId: "b", completed: 2, total: 4, speed: 0 });
    expect(store.aggregateProgress).toEqual({ completed: 3, total: 8 });
    expect(store.totalProgress).toBe(38);
  });
});

describe("the end of a sync", () => {
  beforeEach(async () => {
    seedPairAndAccount();
    await useSyncStore().initEventListeners();
  });

  function startBatch() {
    emit("sync:progress", { batchId: "b1", syncPairId: "pair-1", completed: 5, total: 10, speed: 4096, direction: "to_remote" });
  }

  it("removes the entry, resets the speeds and tells what was done", () => {
    const store = useSyncStore();
    startBatch();
    emit("sync:complete", { batchId: "b1", filesChanged: 5, provider: "drive", accountName: "Work", fileNames: ["a.txt", "b.txt"], action: "uploaded", conflictCount: 0 });
    expect(store.activeSyncs).toEqual({});
    expect(store.uploadSpeedKBps).toBe(0);
    expect(toasts()).toEqual([{ level: "info", title: "Google Drive", detail: "Work · a.txt, b.txt +3 more — uploaded" }]);
  });

  it("keeps the speeds while another batch still runs", () => {
    const store = useSyncStore();
    startBatch();
    emit("sync:progress", { batchId: "b2", completed: 0, total: 10, speed: 2048, direction: "to_remote" });
    emit("sync:complete", { batchId: "b1", filesChanged: 1, conflictCount: 0 });
    expect(Object.keys(store.activeSyncs)).toEqual(["b2"]);
    expect(store.uploadSpeedKBps).toBeGreaterThan(0);
  });

  it("fills the provider and the account from the pair's account", () => {
    startBatch();
    emit("sync:complete", { batchId: "b1", filesChanged: 0, provider: "", accountName: "", fileNames: [], action: "synced", conflictCount: 0 });
    expect(toasts()).toEqual([{ level: "info", title: "OneDrive", detail: "Work — already up to date" }]);
  });

  it("of a batch it never saw is still told, under the product's name", () => {
    emit("sync:complete", { batchId: "unknown", filesChanged: 3, conflictCount: 0 });
    expect(toasts()).toEqual([{ level: "info", title: "Tolvaren", detail: "3 files synced" }]);
  });

  it("with a conflict shows the conflict in the page whatever the settings say", () => {
    const settings = useSettingsStore();
    settings.settings.notifyOnConflict = "off";
    settings.settings.notifyOnSyncComplete = "inapp";
    startBatch();
    emit("sync:complete", { batchId: "b1", filesChanged: 2, provider: "drive", accountName: "Work", conflictCount: 1 });
    expect(toasts()).toEqual([{ level: "warning", title: "Sync conflict", detail: "Documents — 1 file needs resolution" }]);
  });

  it.each([
    ["off", []],
    ["system", []],
    ["both", [{ level: "error", title: "Sync failed", detail: "Documents — rclone is not running" }]],
  ])("that failed, with notifications %s", (mode, expected) => {
    const store = useSyncStore();
    useSettingsStore().settings.notifyOnSyncError = mode as never;
    startBatch();
    emit("sync:error", { batchId: "b1", error: "rclone is not running" });
    expect(store.activeSyncs).toEqual({});
    expect(store.uploadSpeedKBps).toBe(0);
    expect(toasts()).toEqual(expected);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/sync:error event$/), expect.anything());
  });

  it.each([
    ["off", 0],
    ["inapp", 1],
  ])("with completion notifications %s shows %i toasts", (mode, count) => {
    useSettingsStore().settings.notifyOnSyncComplete = mode as never;
    startBatch();
    emit("sync:complete", { batchId: "b1", filesChanged: 1, conflictCount: 0 });
    expect(toasts()).toHaveLength(count);
  });
});

describe("listening", () => {
  it("subscribes once until torn down", async () => {
    const store = useSyncStore();
    await store.initEventListeners();
    await store.initEventListeners();
    expect(subscribe.mock.calls.map(([event]) => event).sort()).toEqual(["sync:complete", "sync:error", "sync:progress"]);
    await store.teardown();
    expect(unsubscribed.sort()).toEqual(["sync:complete", "sync:error", "sync:progress"]);
    await store.initEventListeners();
    expect(subscribe).toHaveBeenCalledTimes(6);
  });
});

describe("the global pause", () => {
  it.each([
    ["pauseAll", "sync_pause_all", true],
    ["resumeAll", "sync_resume_all", false],
  ] as const)("%s sets the flag and the accounts' copy", async (operation, command, paused) => {
    const store = useSyncStore();
    store.adoptRestoredPause(!paused);
    useAccountsStore().accounts = [
      { id: "a", name: "A", provider: "drive", rcloneRemoteName: "a", status: paused ? "idle" : "paused" },
    ];
    answer({ [command]: null });
    await store[operation]();
    expect(commands()).toEqual([command]);
    expect(store.globalPaused).toBe(paused);
    expect(store.globalStatus).toBe(paused ? "paused" : "idle");
    expect(useAccountsStore().accounts[0].status).toBe(paused ? "paused" : "idle");
  });

  it("changes nothing when the core refuses", async () => {
    const store = useSyncStore();
    useAccountsStore().accounts = [{ id: "a", name: "A", provider: "drive", rcloneRemoteName: "a", status: "idle" }];
    answer({
      sync_pause_all: () => {
        throw "database is locked";
      },
    });
    await store.pauseAll();
    expect(store.globalPaused).toBe(false);
    expect(useAccountsStore().accounts[0].status).toBe("idle");
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/pauseAll failed$/), { error: "database is locked" });
  });
});

describe("reconcileActiveSyncs", () => {
  beforeEach(async () => {
    await useSyncStore().initEventListeners();
  });

  it("asks nothing while no sync is shown", async () => {
    await useSyncStore().reconcileActiveSyncs();
    expect(invoke).not.toHaveBeenCalled();
  });

  it("drops only entries older than 10 s whose pair the core no longer syncs", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z"), toFake: ["Date"] });
    const store = useSyncStore();
    emit("sync:progress", { batchId: "ended", syncPairId: "p-ended", completed: 1, total: 2, speed: 2048, direction: "to_remote" });
    emit("sync:progress", { batchId: "running", syncPairId: "p-running", completed: 1, total: 2, speed: 0 });
    vi.setSystemTime(Date.parse("2026-03-01T12:00:10.001Z"));
    emit("sync:progress", { batchId: "young", syncPairId: "p-young", completed: 0, total: 1, speed: 0 });
    answer({ sync_get_active_pairs: ["p-running"] });

    await store.reconcileActiveSyncs();
    expect(Object.keys(store.activeSyncs).sort()).toEqual(["running", "young"]);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/Pruned stale active sync$/), expect.objectContaining({ batchId: "ended" }));
    expect(store.uploadSpeedKBps).toBeGreaterThan(0);
  });

  it("resets the speeds once the last entry is dropped, and keeps all on a failure", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-01T12:00:00Z"), toFake: ["Date"] });
    const store = useSyncStore();
    emit("sync:progress", { batchId: "ended", syncPairId: "p", completed: 1, total: 2, speed: 2048, direction: "to_remote" });
    vi.setSystemTime(Date.parse("2026-03-01T12:01:00Z"));

    answer({
      sync_get_active_pairs: () => {
        throw "timed out";
      },
    });
    await store.reconcileActiveSyncs();
    expect(Object.keys(store.activeSyncs)).toEqual(["ended"]);

    answer({ sync_get_active_pairs: [] });
    await store.reconcileActiveSyncs();
    expect(store.activeSyncs).toEqual({});
    expect(store.uploadSpeedKBps).toBe(0);
  });
});

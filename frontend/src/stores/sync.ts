import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { createListenerGroup, type ListenerGroup } from "../core/events";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";
import { deliverNotification } from "../core/notify";
import { providerDisplayName } from "../core/providers";
import {
  completionText,
  conflictText,
  deletionGuardText,
  nextSpeeds,
  pairLabel,
} from "../sync/syncText";
import { useAccountsStore } from "./accounts";
import { useSettingsStore } from "./settings";
import { useSyncPairsStore } from "./syncPairs";

const SOURCE = "sync";

// An entry that `sync_get_active_pairs` does not name yet may be a batch the
// core has only just been asked to apply.
const STALE_AFTER_MS = 10_000;

// One batch the page believes is running.
export interface ActiveSync {
  batchId: string;
  syncPairId: string;
  completed: number;
  total: number;
  currentFile: string;
  speed: number;
  startedAt: string;
}

// The parts of `sync_start`'s plan the page reads.
export interface SyncPlan {
  batchId: string;
  syncPairId: string;
  totalCreates: number;
  totalUpdates: number;
  totalDeletes: number;
  deletionGuardTriggered: boolean;
}

export interface SyncProgressEvent {
  batchId: string;
  syncPairId?: string | null;
  completed?: number | null;
  total?: number | null;
  currentFile?: string | null;
  speed?: number | null;
  direction?: string | null;
}

export interface SyncCompleteEvent {
  batchId: string;
  filesChanged?: number | null;
  provider?: string | null;
  accountName?: string | null;
  fileNames?: string[] | null;
  action?: string | null;
  conflictCount?: number | null;
}

export interface SyncErrorEvent {
  batchId: string;
  error?: string | null;
}

function present(text: string | null | undefined): string | null {
  return typeof text === "string" && text !== "" ? text : null;
}

function finite(value: number | null | undefined): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

export const useSyncStore = defineStore("sync", () => {
  const activeSyncs = ref<Record<string, ActiveSync>>({});
  // The page's view of the global pause. `App` starts it from the pause the
  // core restored, so a paused core never reads as running.
  const globalPaused = ref(false);
  const uploadSpeedKBps = ref(0);
  const downloadSpeedKBps = ref(0);
  let listeners: ListenerGroup | null = null;

  const isSyncing = computed(() => Object.keys(activeSyncs.value).length > 0);
  const aggregateProgress = computed(() => {
    let completed = 0;
    let total = 0;
    for (const sync of Object.values(activeSyncs.value)) {
      completed += sync.completed;
      total += sync.total;
    }
    return { completed, total };
  });
  const globalStatus = computed(() => (globalPaused.value ? "paused" : isSyncing.value ? "syncing" : "idle"));
  const totalProgress = computed(() => {
    const { completed, total } = aggregateProgress.value;
    return total === 0 ? 100 : Math.round((completed / total) * 100);
  });

  // ---- Entries --------------------------------------------------------

  function putEntry(entry: ActiveSync) {
    activeSyncs.value = { ...activeSyncs.value, [entry.batchId]: entry };
  }

  function removeEntry(batchId: string) {
    if (!(batchId in activeSyncs.value)) return;
    const { [batchId]: _removed, ...rest } = activeSyncs.value;
    activeSyncs.value = rest;
  }

  function resetSpeedsWhenIdle() {
    if (isSyncing.value) return;
    uploadSpeedKBps.value = 0;
    downloadSpeedKBps.value = 0;
  }

  function labelOf(batchId: string, pairId: string): string {
    const pair = pairId === "" ? undefined : useSyncPairsStore().pairs.find((p) => p.id === pairId);
    return pairLabel(pair?.localPath, pairId, batchId);
  }

  function accountOfPair(pairId: string) {
    const pair = useSyncPairsStore().pairs.find((p) => p.id === pairId);
    return pair ? useAccountsStore().accounts.find((a) => a.id === pair.accountId) : undefined;
  }

  function notificationMode(key: "notifyOnSyncStart" | "notifyOnSyncComplete" | "notifyOnSyncError") {
    return useSettingsStore().settings[key];
  }

  // ---- Starting a sync ------------------------------------------------

  async function startSync(pairId: string): Promise<void> {
    let plan: SyncPlan;
    try {
      plan = await invokeCommand<SyncPlan>("sync_start", { pairId, triggerSource: "manual" }, SOURCE, {
        timeoutMs: 0,
      });
    } catch (error) {
      uiLog.error(SOURCE, "startSync failed", { pairId, error: errorText(error) });
      return;
    }
    const batchPairId = present(plan.syncPairId) ?? pairId;
    if (plan.deletionGuardTriggered) {
      deliverNotification(
        "inapp",
        "warning",
        "Sync blocked by the deletion guard",
        deletionGuardText(labelOf(plan.batchId, batchPairId), plan.totalDeletes),
        { duration: 0 },
      );
      return;
    }
    if (plan.totalCreates === 0 && plan.totalUpdates === 0 && plan.totalDeletes === 0) return;

    putEntry({
      batchId: plan.batchId,
      syncPairId: batchPairId,
      completed: 0,
      total: 1,
      currentFile: "",
      speed: 0,
      startedAt: new Date().toISOString(),
    });
    deliverNotification(notificationMode("notifyOnSyncStart"), "info", "Sync started", labelOf(plan.batchId, batchPairId));
    try {
      await invokeCommand("sync_execute", { batchId: plan.batchId }, SOURCE, { timeoutMs: 0 });
    } catch (error) {
      uiLog.error(SOURCE, "executeSync failed", { batchId: plan.batchId, error: errorText(error) });
      removeEntry(plan.batchId);
      resetSpeedsWhenIdle();
    }
  }

  // ---- Events ---------------------------------------------------------

  // A batch the page did not start (the watcher's or the scheduler's) gets
  // its entry from its first report, so it shows like a manual one. The
  // entry is replaced only when a shown value changed: reports come often.
  function onProgress(event: SyncProgressEvent) {
    if (!event || typeof event.batchId !== "string") return;
    const existing = activeSyncs.value[event.batchId];
    const speed = finite(event.speed);
    const next: ActiveSync = {
      batchId: event.batchId,
      syncPairId: present(event.syncPairId) ?? existing?.syncPairId ?? "",
      completed: finite(event.completed) ?? existing?.completed ?? 0,
      total: finite(event.total) ?? existing?.total ?? 0,
      currentFile: typeof event.currentFile === "string" ? event.currentFile : (existing?.currentFile ?? ""),
      speed: speed ?? existing?.speed ?? 0,
      startedAt: existing?.startedAt ?? new Date().toISOString(),
    };
    const changed =
      !existing ||
      existing.syncPairId !== next.syncPairId ||
      existing.completed !== next.completed ||
      existing.total !== next.total ||
      existing.currentFile !== next.currentFile ||
      existing.speed !== next.speed;
    if (changed) putEntry(next);

    // A report without a speed says nothing about it; taking it as 0 would
    // drag the shown speed down mid-transfer.
    if (speed === null) return;
    const speeds = nextSpeeds({ upload: uploadSpeedKBps.value, download: downloadSpeedKBps.value }, speed, event.direction);
    uploadSpeedKBps.value = speeds.upload;
    downloadSpeedKBps.value = speeds.download;
  }

  function endEntry(batchId: string): { pairId: string; label: string } {
    const pairId = activeSyncs.value[batchId]?.syncPairId ?? "";
    const label = labelOf(batchId, pairId);
    removeEntry(batchId);
    resetSpeedsWhenIdle();
    return { pairId, label };
  }

  function onComplete(event: SyncCompleteEvent) {
    if (!event || typeof event.batchId !== "string") return;
    const { pairId, label } = endEntry(event.batchId);
    const conflicts = finite(event.conflictCount) ?? 0;
    if (conflicts > 0) {
      // Always shown in the page: a conflict waits for the user whatever
      // the notification settings say.
      deliverNotification("inapp", "warning", "Sync conflict", conflictText(label, conflicts));
      return;
    }
    const account = accountOfPair(pairId);
    const provider = present(event.provider) ?? present(account?.provider);
    const name = present(event.accountName) ?? present(account?.name) ?? (pairId !== "" ? label : null);
    const fileNames = Array.isArray(event.fileNames) ? event.fileNames.filter((n) => present(n) !== null) : [];
    deliverNotification(
      notificationMode("notifyOnSyncComplete"),
      "info",
      provider ? providerDisplayName(provider) : "Tolvaren",
      completionText({
        files: finite(event.filesChanged) ?? 0,
        name,
        fileNames,
        action: present(event.action) ?? "synced",
      }),
    );
  }

  function onError(event: SyncErrorEvent) {
    if (!event || typeof event.batchId !== "string") return;
    const pairId = activeSyncs.value[event.batchId]?.syncPairId ?? "";
    const label = labelOf(event.batchId, pairId);
    const error = typeof event.error === "string" ? event.error : "";
    uiLog.error(SOURCE, "sync:error event", { batchId: event.batchId, error });
    endEntry(event.batchId);
    deliverNotification(notificationMode("notifyOnSyncError"), "error", "Sync failed", `${label} — ${error}`);
  }

  async function initEventListeners(): Promise<void> {
    if (listeners) return;
    // Made outside any component: it must outlive whichever one called it.
    const group = createListenerGroup(SOURCE);
    listeners = group;
    await Promise.all([
      group.add<SyncProgressEvent>("sync:progress", onProgress),
      group.add<SyncCompleteEvent>("sync:complete", onComplete),
      group.add<SyncErrorEvent>("sync:error", onError),
    ]);
  }

  async function teardown(): Promise<void> {
    const group = listeners;
    listeners = null;
    await group?.dispose();
  }

  // ---- The global pause -----------------------------------------------

  async function setPaused(paused: boolean): Promise<void> {
    const operation = paused ? "pauseAll" : "resumeAll";
    try {
      await invokeCommand(paused ? "sync_pause_all" : "sync_resume_all", {}, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, `${operation} failed`, { error: errorText(error) });
      return;
    }
    globalPaused.value = paused;
    useAccountsStore().setGlobalPauseState(paused);
  }

  const pauseAll = () => setPaused(true);
  const resumeAll = () => setPaused(false);

  // Only for start-up: the pause the core restored, read with the settings.
  function adoptRestoredPause(paused: boolean) {
    globalPaused.value = paused;
  }

  // ---- Batches that ended unseen --------------------------------------

  // An event can be lost (the page was reloaded or hidden while the core
  // finished); without this the status bar would read "Syncing..." forever.
  async function reconcileActiveSyncs(): Promise<void> {
    if (!isSyncing.value) return;
    let running: string[];
    try {
      running = (await invokeCommand<string[] | null>("sync_get_active_pairs", {}, SOURCE)) ?? [];
    } catch (error) {
      uiLog.error(SOURCE, "reconcileActiveSyncs failed", { error: errorText(error) });
      return;
    }
    const now = Date.now();
    let removed = false;
    for (const sync of Object.values(activeSyncs.value)) {
      const age = now - Date.parse(sync.startedAt);
      if (age > STALE_AFTER_MS && !running.includes(sync.syncPairId)) {
        uiLog.warn(SOURCE, "Pruned stale active sync", { batchId: sync.batchId, syncPairId: sync.syncPairId });
        removeEntry(sync.batchId);
        removed = true;
      }
    }
    if (removed) resetSpeedsWhenIdle();
  }

  return {
    activeSyncs,
    globalPaused,
    uploadSpeedKBps,
    downloadSpeedKBps,
    isSyncing,
    aggregateProgress,
    globalStatus,
    totalProgress,
    startSync,
    pauseAll,
    resumeAll,
    adoptRestoredPause,
    initEventListeners,
    teardown,
    reconcileActiveSyncs,
  };
});

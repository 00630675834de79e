import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { newId } from "../core/ids";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";

const SOURCE = "syncPairs";

// A pair as the page reads and writes it; the core keeps further fields
// (interval, transfer tuning), which pass through untouched.
export interface SyncPair {
  id: string;
  accountId: string;
  localPath: string;
  remotePath: string;
  syncMode: string;
  deletionPolicy: string;
  changeDetection: string;
  isActive: boolean;
  maxDeletionGuard: number;
  conflictResolution: string;
  versioningEnabled: boolean;
  versioningMaxVersions: number;
  createdAt: string;
  updatedAt: string;
  performanceProfile?: string | null;
  [field: string]: unknown;
}

export type NewSyncPair = Omit<SyncPair, "id" | "createdAt" | "updatedAt">;
export type SyncPairChanges = Partial<Omit<SyncPair, "id" | "accountId" | "createdAt" | "updatedAt">>;

// Puts back what one failed update changed, field by field, and only where
// the shown value is still the one it set: a later update that did reach the
// core keeps showing.
export function rollBack(current: SyncPair, attempted: SyncPair, old: SyncPair, fields: string[]): SyncPair {
  const restored: SyncPair = { ...current };
  for (const field of [...fields, "updatedAt"]) {
    if (Object.is(current[field], attempted[field])) restored[field] = old[field];
  }
  return restored;
}

export const useSyncPairsStore = defineStore("syncPairs", () => {
  const pairs = ref<SyncPair[]>([]);

  const pairsByAccount = computed(() => {
    const groups: Record<string, SyncPair[]> = {};
    for (const pair of pairs.value) (groups[pair.accountId] ??= []).push(pair);
    return groups;
  });

  function replace(id: string, make: (pair: SyncPair) => SyncPair): void {
    pairs.value = pairs.value.map((pair) => (pair.id === id ? make(pair) : pair));
  }

  // The Explorer asks for one account, the Home view for all: the list holds
  // whatever was asked last.
  async function fetchPairs(accountId: string | null = null): Promise<void> {
    try {
      const answer = await invokeCommand<SyncPair[] | null>("sync_pair_list", { accountId }, SOURCE);
      pairs.value = answer ?? [];
    } catch (error) {
      uiLog.error(SOURCE, "fetchPairs failed", { accountId, error: errorText(error) });
    }
  }

  async function createPair(fields: NewSyncPair): Promise<SyncPair | null> {
    const now = new Date().toISOString();
    const pair = { ...fields, id: newId(), createdAt: now, updatedAt: now };
    try {
      const created = await invokeCommand<SyncPair>("sync_pair_create", { pair }, SOURCE);
      pairs.value = [...pairs.value, created];
      return created;
    } catch (error) {
      uiLog.error(SOURCE, "createPair failed", { remotePath: fields.remotePath, error: errorText(error) });
      return null;
    }
  }

  // Shown at once; the core is told only what changed.
  async function updatePair(id: string, changes: SyncPairChanges): Promise<void> {
    const old = pairs.value.find((pair) => pair.id === id);
    if (!old) return;
    const attempted: SyncPair = { ...old, ...changes, updatedAt: new Date().toISOString() };
    replace(id, () => attempted);
    try {
      await invokeCommand("sync_pair_update", { id, updates: changes }, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, "updatePair failed", { id, error: errorText(error) });
      replace(id, (current) => rollBack(current, attempted, old, Object.keys(changes)));
    }
  }

  async function removePair(id: string): Promise<boolean> {
    try {
      await invokeCommand("sync_pair_delete", { id }, SOURCE);
      pairs.value = pairs.value.filter((pair) => pair.id !== id);
      return true;
    } catch (error) {
      uiLog.error(SOURCE, "removePair failed", { id, error: errorText(error) });
      return false;
    }
  }

  // After the account itself was removed, which removed its pairs in the core.
  function clearPairsForAccount(accountId: string): void {
    pairs.value = pairs.value.filter((pair) => pair.accountId !== accountId);
  }

  return { pairs, pairsByAccount, fetchPairs, createPair, updatePair, removePair, clearPairsForAccount };
});

// A stored pair for the unit tests, with the settings a ticked folder gets.
import { MAPPED_PAIR_SETTINGS } from "../explorer/pairSettings";
import type { SyncPair } from "./syncPairs";

export function samplePair(id: string, accountId: string, remotePath: string, fields: Partial<SyncPair> = {}): SyncPair {
  return {
    id,
    accountId,
    localPath: `/home/ann/${id}`,
    remotePath,
    ...MAPPED_PAIR_SETTINGS,
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
    ...fields,
  };
}

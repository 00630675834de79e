// An unresolved conflict as `sync_list_conflicts` answers it, newest first.
// A side's size, time or hash may be absent (the core then sends 0 or "").

export interface ConflictItem {
  id: string;
  syncPairId: string;
  relativePath: string;
  localSize?: number | null;
  localModTime?: string | null;
  localHash?: string | null;
  remoteSize?: number | null;
  remoteModTime?: string | null;
  remoteHash?: string | null;
  detectedAt: string;
}

export type ConflictResolution = "keep_local" | "keep_remote";

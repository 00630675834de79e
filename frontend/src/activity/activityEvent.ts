// The records of the activity log and of unresolved conflicts as the core's
// commands answer them (`logs_query`, `sync_list_conflicts`). Absent values
// arrive as null; the page never changes a loaded record.

export type ActivityLevel = "info" | "warning" | "error";

export interface ActivityEvent {
  id: string;
  timestamp: string;
  level: ActivityLevel | string;
  category: string;
  accountId: string | null;
  syncPairId: string | null;
  title: string;
  detail: string | null;
  relatedBatchId: string | null;
}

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

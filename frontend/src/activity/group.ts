// Folds the activity list into what a person reads as one thing: the entries
// of one applied batch, and a burst of local edits made close together.

import { entryTime, type ActivityEvent } from "./types";

export type ActivityGroupType = "sync" | "file_change" | "single";

export interface ActivityGroup {
  id: string;
  type: ActivityGroupType;
  label: string;
  events: ActivityEvent[];
  newestTimestamp: number;
}

// Local edits further apart than this are separate bursts.
export const FILE_CHANGE_RUN_GAP_MS = 5 * 60_000;

function group(id: string, type: ActivityGroupType, label: string, events: ActivityEvent[]): ActivityGroup {
  return { id, type, label, events, newestTimestamp: events.reduce((newest, entry) => Math.max(newest, entryTime(entry)), -Infinity) };
}

function single(entry: ActivityEvent): ActivityGroup {
  return group(`single-${entry.id}`, "single", entry.title, [entry]);
}

// Only a batch with more than one entry is worth a header; a lone entry of a
// batch is shown like any other.
function batchGroups(entries: ActivityEvent[], used: Set<ActivityEvent>): ActivityGroup[] {
  const byBatch = new Map<string, ActivityEvent[]>();
  for (const entry of entries) {
    if (!entry.relatedBatchId) continue;
    const members = byBatch.get(entry.relatedBatchId);
    if (members) members.push(entry);
    else byBatch.set(entry.relatedBatchId, [entry]);
  }
  const groups: ActivityGroup[] = [];
  for (const [batchId, members] of byBatch) {
    if (members.length < 2) continue;
    members.forEach((member) => used.add(member));
    groups.push(group(`batch-${batchId}`, "sync", `Sync batch · ${members.length} events`, members));
  }
  return groups;
}

// Entries already claimed by a batch are skipped without breaking a run, so
// a sync between two edits does not split the burst.
function runGroups(entries: ActivityEvent[], used: Set<ActivityEvent>): ActivityGroup[] {
  const groups: ActivityGroup[] = [];
  let run: ActivityEvent[] = [];
  const closeRun = () => {
    if (run.length === 1) groups.push(single(run[0]));
    else if (run.length > 1) groups.push(group(`filegroup-${run[0].id}`, "file_change", `${run.length} local changes`, run));
    run = [];
  };
  for (const entry of entries) {
    if (used.has(entry)) continue;
    if (entry.category !== "file_change") {
      closeRun();
      groups.push(single(entry));
      continue;
    }
    if (run.length > 0 && Math.abs(entryTime(run[run.length - 1]) - entryTime(entry)) > FILE_CHANGE_RUN_GAP_MS) closeRun();
    run.push(entry);
  }
  closeRun();
  return groups;
}

// Takes the entries newest first and answers the groups newest first; groups
// of equal time keep the order they were made in (the sort is stable).
export function groupActivityEvents(entries: ActivityEvent[]): ActivityGroup[] {
  if (entries.length === 0) return [];
  const used = new Set<ActivityEvent>();
  const groups = [...batchGroups(entries, used), ...runGroups(entries, used)];
  return groups.sort((a, b) => b.newestTimestamp - a.newestTimestamp);
}

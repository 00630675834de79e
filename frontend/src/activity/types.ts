// One entry of the activity log as `logs_query` answers it: every key is
// always present, absent values are null.
export interface ActivityEvent {
  id: string;
  timestamp: string;
  level: string;
  category: string;
  accountId: string | null;
  syncPairId: string | null;
  title: string;
  detail: string | null;
  relatedBatchId: string | null;
}

// Parsing a time text is the costly part of sorting and grouping a long log,
// so each entry object is parsed once. An unreadable time counts as the
// epoch, which keeps sorting total instead of letting NaN scramble it.
const entryTimes = new WeakMap<ActivityEvent, number>();

export function entryTime(entry: ActivityEvent): number {
  let time = entryTimes.get(entry);
  if (time === undefined) {
    time = Date.parse(entry.timestamp);
    if (Number.isNaN(time)) time = 0;
    entryTimes.set(entry, time);
  }
  return time;
}

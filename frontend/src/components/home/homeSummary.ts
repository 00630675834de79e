// What the Home view says about the accounts, worked out from the stores'
// lists: one row per account, the totals, and the words and times it shows.
import type { DotStatus } from "../shared/StatusDot.vue";
import { dotForAccountStatus, effectiveAccountStatus } from "../accounts/accountStatus";

export interface HomeAccount {
  id: string;
  name: string;
  provider: string;
  status: string;
  lastSyncAt?: string | null;
}

export interface HomePair {
  id: string;
  accountId: string;
  isActive: boolean;
}

export interface HomeEntry {
  category: string;
  accountId?: string | null;
  timestamp: string;
  detail?: string | null;
}

export interface HomeInput {
  accounts: readonly HomeAccount[];
  pairs: readonly HomePair[];
  // Activity entries in the activity store's order (newest first).
  entries: readonly HomeEntry[];
  // Pair ids of the syncs running now.
  syncingPairIds: ReadonlySet<string>;
  globalPaused: boolean;
}

export interface HomeRow {
  account: HomeAccount;
  pairCount: number;
  activePairCount: number;
  lastSyncAt: string | null;
  filesTouched: number | null;
  status: DotStatus;
}

const SYNCING_FILES = /syncing\s+(\d+)\s+files?\b/i;
const SIDE_COUNTS = (side: string) =>
  new RegExp(`${side} side:\\s*\\+(\\d+) created,\\s*~(\\d+) updated,\\s*-(\\d+) deleted`);

// The number of files a batch's entry reports, or null when it names none.
export function filesTouchedIn(detail: string | null | undefined): number | null {
  if (!detail) return null;
  const syncing = SYNCING_FILES.exec(detail);
  if (syncing) return Number(syncing[1]);
  const local = SIDE_COUNTS("Local").exec(detail);
  const remote = SIDE_COUNTS("Remote").exec(detail);
  if (!local || !remote) return null;
  return [...local.slice(1), ...remote.slice(1)].reduce((sum, n) => sum + Number(n), 0);
}

function rowFor(account: HomeAccount, input: HomeInput): HomeRow {
  const pairs = input.pairs.filter((p) => p.accountId === account.id);
  const entries = input.entries.filter((e) => e.category === "sync" && e.accountId === account.id);
  let filesTouched: number | null = null;
  for (const entry of entries) {
    filesTouched = filesTouchedIn(entry.detail);
    if (filesTouched !== null) break;
  }
  // A running sync shows even on a paused account: it is what is happening.
  const status: DotStatus = pairs.some((p) => input.syncingPairIds.has(p.id))
    ? "syncing"
    : dotForAccountStatus(effectiveAccountStatus(account.status, input.globalPaused));
  return {
    account,
    pairCount: pairs.length,
    activePairCount: pairs.filter((p) => p.isActive).length,
    lastSyncAt: account.lastSyncAt || entries[0]?.timestamp || null,
    filesTouched,
    status,
  };
}

// Rows with a last sync first, the latest first (the core's times compare as
// texts); the rest after them in account order.
export function homeRows(input: HomeInput): HomeRow[] {
  const rows = input.accounts.map((account) => rowFor(account, input));
  const timed = rows.filter((r) => r.lastSyncAt !== null);
  const untimed = rows.filter((r) => r.lastSyncAt === null);
  timed.sort((a, b) => (a.lastSyncAt! < b.lastSyncAt! ? 1 : a.lastSyncAt! > b.lastSyncAt! ? -1 : 0));
  return [...timed, ...untimed];
}

export interface HomeTotals {
  accounts: number;
  pairs: number;
  activePairs: number;
  needingAttention: number;
  conflicts: number;
  shareActive: number;
  lastSyncAt: string | null;
  anySyncing: boolean;
}

export function homeTotals(rows: readonly HomeRow[], conflicts: number): HomeTotals {
  const pairs = rows.reduce((sum, r) => sum + r.pairCount, 0);
  const activePairs = rows.reduce((sum, r) => sum + r.activePairCount, 0);
  const times = rows.map((r) => r.lastSyncAt).filter((t): t is string => t !== null);
  return {
    accounts: rows.length,
    pairs,
    activePairs,
    needingAttention: rows.filter((r) => r.status === "warning" || r.status === "error").length,
    conflicts,
    shareActive: pairs === 0 ? 0 : Math.round((activePairs / pairs) * 100),
    lastSyncAt: times.length === 0 ? null : times.reduce((a, b) => (b > a ? b : a)),
    anySyncing: rows.some((r) => r.status === "syncing"),
  };
}

export function greeting(hour: number): string {
  if (hour < 12) return "Good morning";
  if (hour < 17) return "Good afternoon";
  return "Good evening";
}

export function moodLine(totals: HomeTotals): string {
  if (totals.accounts === 0) return "Your sync workspace awaits";
  if (totals.conflicts > 0) return "A sync conflict needs your decision";
  if (totals.needingAttention > 0) return "A few things need a gentle look";
  if (totals.anySyncing) return "Sync is flowing";
  if (totals.activePairs > 0) return "Everything is balanced";
  return "All is quiet";
}

export type OrbState = "empty" | "attention" | "syncing" | "calm";

export function orbState(totals: HomeTotals): OrbState {
  if (totals.accounts === 0) return "empty";
  if (totals.conflicts > 0 || totals.needingAttention > 0) return "attention";
  if (totals.anySyncing) return "syncing";
  return "calm";
}

export function conflictAlertTitle(count: number): string {
  return `${count} sync conflict${count === 1 ? "" : "s"} need${count === 1 ? "s" : ""} resolution`;
}

const STATUS_LABELS: Partial<Record<DotStatus, string>> = {
  ok: "Healthy",
  syncing: "Syncing",
  warning: "Needs auth",
  error: "Error",
};

export function statusLabel(status: DotStatus): string {
  return STATUS_LABELS[status] ?? "Paused";
}

// A time as the Home view words it; `now` in milliseconds.
export function homeTimeText(time: string | null, now: number): string {
  if (time === null) return "No sync yet";
  const then = Date.parse(time);
  if (Number.isNaN(then)) return "No sync yet";
  const minutes = Math.floor((now - then) / 60_000);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 7) return `${days}d ago`;
  return new Date(then).toLocaleDateString();
}

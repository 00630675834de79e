import type { DotStatus } from "../shared/StatusDot.vue";

// An account's stored status as the dot shows it; a word the page does not
// know reads as idle rather than healthy.
export function dotForAccountStatus(status: string): DotStatus {
  switch (status) {
    case "idle":
      return "ok";
    case "syncing":
      return "syncing";
    case "error":
      return "error";
    case "auth_required":
      return "warning";
    default:
      return "idle";
  }
}

// The account's status while the whole application may be paused: a pause of
// everything shows on the accounts it stops.
export function effectiveAccountStatus(status: string, globalPaused: boolean): string {
  return globalPaused && (status === "idle" || status === "syncing") ? "paused" : status;
}

// The colour behind an account's first letter, for a provider the page has
// no mark for.
const LETTER_COLOURS: Record<string, string> = {
  drive: "#4285f4",
  onedrive: "#0078d4",
  dropbox: "#0061ff",
  protondrive: "#6d4aff",
  s3: "#ff9900",
};

export function letterColourFor(provider: string): string {
  return LETTER_COLOURS[provider] ?? "#888";
}

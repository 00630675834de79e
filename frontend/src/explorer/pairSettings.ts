// The settings of a pair made by ticking a folder. Fixed on purpose: the
// defaults of the settings screens are for the user's own new pairs there.
export const MAPPED_PAIR_SETTINGS = {
  syncMode: "bidirectional",
  deletionPolicy: "archive",
  changeDetection: "fast",
  isActive: true,
  maxDeletionGuard: 50,
  conflictResolution: "newest",
  versioningEnabled: false,
  versioningMaxVersions: 5,
} as const;

// The choices of a pair's settings form: label, hint and the stored value.

export interface Choice {
  label: string;
  hint?: string;
  value: string;
}

export const SYNC_MODES: Choice[] = [
  { label: "Bidirectional", value: "bidirectional" },
  { label: "One-way", value: "one_way" },
];

export const DELETION_POLICIES: Choice[] = [
  { label: "Mirror — delete on target", value: "mirror" },
  { label: "Archive — move to trash", value: "archive" },
  { label: "Add only — never delete", value: "add_only" },
];

export const CHANGE_DETECTIONS: Choice[] = [
  { label: "Fast", hint: "time + size", value: "fast" },
  { label: "Safe", hint: "time + size + hash", value: "safe" },
];

export const CONFLICT_RESOLUTIONS: Choice[] = [
  { label: "Newest wins", hint: "auto-pick newer", value: "newest" },
  { label: "Ask me", hint: "review each conflict", value: "manual" },
];

// A whole decimal number of at least `min`, or null. The whole text must be
// digits: "12abc" is not read as 12, nor "1e3" as 1000.
export function parseWholeNumber(text: string, min: number): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const value = Number.parseInt(trimmed, 10);
  return Number.isSafeInteger(value) && value >= min ? value : null;
}

// The activity panel's view of one log entry. The core writes its entries for
// people reading a log file; the panel rewrites them into a short title, a
// one-line detail, an icon and the rows of a tooltip, reading only the texts
// the core is known to write and leaving anything else as it came.

import type { ActivityEvent } from "./types";

export type ActivityIconKey =
  | "warning"
  | "error"
  | "upload"
  | "download"
  | "delete"
  | "create"
  | "rename"
  | "move"
  | "update"
  | "settings"
  | "sync"
  | "file";

export interface TooltipEntry {
  label: string;
  value: string;
}

export interface ActivityEntryView {
  title: string;
  detail: string | null;
  iconKey: ActivityIconKey;
  categoryLabel: string;
  tooltipEntries: TooltipEntry[];
}

export interface SideCounts {
  created: number;
  updated: number;
  deleted: number;
  renamed: number;
}

export interface SyncAppliedCounts {
  local: SideCounts;
  remote: SideCounts;
}

// ---- Titles and details -------------------------------------------------

const TITLE_FORMS: { pattern: RegExp; canonical: (source: string) => string }[] = [
  {
    pattern: /^auto-sync \(([^)]*)\)\s*·\s*no changes(?: detected)?$/i,
    canonical: (source) => `Auto-sync (${source}) · no changes detected`,
  },
  {
    pattern: /^auto-sync \(([^)]*)\)\s*·\s*changes detected$/i,
    canonical: (source) => `Auto-sync (${source}) · changes detected`,
  },
  { pattern: /^sync scan\s*·\s*no changes(?: detected)?$/i, canonical: () => "Sync scan · no changes detected" },
  { pattern: /^sync scan\s*·\s*changes detected$/i, canonical: () => "Sync scan · changes detected" },
];

// Older and newer cores word the scan titles slightly differently; one
// spelling keeps the list readable and lets equal outcomes look equal.
export function normalizeActivityTitle(title: string): string {
  const trimmed = title.trim();
  for (const form of TITLE_FORMS) {
    const match = form.pattern.exec(trimmed);
    if (match) return form.canonical(match[1] ?? "");
  }
  return trimmed;
}

const DETECTED_CHANGES = /detected changes:\s*\+(\d+)\s*~(\d+)\s*-(\d+)/i;
const IGNORED_DURING_SCAN = /ignored during scan:\s*(\d+)\s*files?,\s*(\d+)\s*folders?/i;

// A scan's detail lists every planned path; the panel shows only its totals.
export function summarizeScanDetail(detail: string): string {
  const parts: string[] = [];
  const changes = DETECTED_CHANGES.exec(detail);
  if (changes) parts.push(`Changes: +${changes[1]} ~${changes[2]} -${changes[3]}`);
  const ignored = IGNORED_DURING_SCAN.exec(detail);
  if (ignored) parts.push(`Ignored: ${ignored[1]} files, ${ignored[2]} folders`);
  return parts.length > 0 ? parts.join(" · ") : detail;
}

// First match wins, so the more specific words come first ("sync option"
// before "sync", "rename" before "update"). "moved" is looked for as its own
// word: inside "removed" it would give every removal the move icon.
const ICON_WORDS: [ActivityIconKey, string[]][] = [
  ["settings", ["sync option"]],
  ["rename", ["rename"]],
  ["move", ["moved"]],
  ["upload", ["upload"]],
  ["download", ["download"]],
  ["delete", ["delete", "removed"]],
  ["create", ["create", "added"]],
  ["update", ["update", "modified", "changed"]],
  ["sync", ["sync"]],
];

export function classifyActivityTitle(lowerTitle: string): ActivityIconKey {
  for (const [key, words] of ICON_WORDS) {
    const text = key === "move" ? lowerTitle.replaceAll("removed", "") : lowerTitle;
    if (words.some((word) => text.includes(word))) return key;
  }
  return "file";
}

const CATEGORY_LABELS: Record<string, string> = {
  sync: "sync",
  file_change: "change",
  safety: "safety",
  account: "account",
  system: "system",
};

function categoryLabel(category: string): string {
  return CATEGORY_LABELS[category] ?? category;
}

// ---- Batch summaries ----------------------------------------------------

function sideCounts(detail: string, side: "local" | "remote"): SideCounts | null {
  const pattern = new RegExp(
    `${side} side:\\s*\\+(\\d+)\\s*created,\\s*~(\\d+)\\s*updated,\\s*-(\\d+)\\s*deleted(?:,\\s*r(\\d+)\\s*renamed)?`,
    "i",
  );
  const match = pattern.exec(detail);
  if (!match) return null;
  return {
    created: Number(match[1]),
    updated: Number(match[2]),
    deleted: Number(match[3]),
    renamed: match[4] === undefined ? 0 : Number(match[4]),
  };
}

// Both sides must be present: half a summary would show a batch as doing
// less than it did.
export function parseSyncAppliedCounts(detail: string): SyncAppliedCounts | null {
  const local = sideCounts(detail, "local");
  const remote = sideCounts(detail, "remote");
  return local && remote ? { local, remote } : null;
}

// ---- Paths --------------------------------------------------------------

// Cuts a long text in the middle, where paths are least telling: the start
// names the root and the end names the file.
export function shortenMiddle(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  const keep = Math.max(4, Math.floor((limit - 1) / 2));
  return `${chars.slice(0, keep).join("")}…${chars.slice(-keep).join("")}`;
}

function leafName(path: string): string {
  const segments = path.replace(/\\/g, "/").split("/").filter((segment) => segment !== "");
  return segments.length > 0 ? segments[segments.length - 1] : path;
}

function extensionOf(leaf: string): string | null {
  const match = /\.([A-Za-z0-9]+)$/.exec(leaf);
  return match ? match[1].toLowerCase() : null;
}

// The text after a marker up to the end of its line. A marker at the start
// of a line is preferred, so that a path holding "to:" itself is not cut.
function valueAfter(detail: string, marker: string): string {
  const lines = detail.split("\n");
  const own = lines.find((line) => line.trimStart().startsWith(marker));
  if (own !== undefined) return own.trimStart().slice(marker.length).trim();
  const start = detail.indexOf(marker) + marker.length;
  const end = detail.indexOf("\n", start);
  return detail.slice(start, end === -1 ? undefined : end).trim();
}

interface Rewrite {
  title: string;
  detail: string;
  rows: TooltipEntry[];
}

function typeRow(path: string): TooltipEntry[] {
  const extension = extensionOf(leafName(path));
  return extension ? [{ label: "Type", value: extension.toUpperCase() }] : [];
}

function describeSyncApplied(detail: string): Rewrite | null {
  const counts = parseSyncAppliedCounts(detail);
  if (!counts) return null;
  const { local, remote } = counts;
  const uploads = remote.created + remote.updated;
  const downloads = local.created + local.updated;
  const deletes = local.deleted + remote.deleted;
  const renames = local.renamed + remote.renamed;
  return {
    title: `Sync complete · \u2191${uploads} \u2193${downloads} \u2212${deletes} \u21bb${renames}`,
    detail: "Uploads and downloads completed successfully.",
    rows: [
      { label: "Uploads", value: String(uploads) },
      { label: "Downloads", value: String(downloads) },
      { label: "Deletes", value: String(deletes) },
      { label: "Renames", value: String(renames) },
    ],
  };
}

function describeLocalChange(lowerTitle: string, detail: string): Rewrite | null {
  if (detail.includes("from:") && detail.includes("to:")) {
    const from = valueAfter(detail, "from:");
    const to = valueAfter(detail, "to:");
    if (from !== "" && to !== "") {
      const verb = lowerTitle.includes("moved") ? "Move" : "Rename";
      return {
        title: `${verb} · ${shortenMiddle(leafName(to), 28)}`,
        detail: `${shortenMiddle(from, 42)} → ${shortenMiddle(to, 42)}`,
        rows: [{ label: "From", value: from }, { label: "To", value: to }, ...typeRow(to)],
      };
    }
    // A half-filled rename falls through and is shown as a plain path.
  }
  const verb = lowerTitle.includes("created")
    ? "Create"
    : lowerTitle.includes("deleted")
      ? "Delete"
      : lowerTitle.includes("updated")
        ? "Update"
        : "Change";
  return {
    title: `${verb} · ${shortenMiddle(leafName(detail), 28)}`,
    detail: shortenMiddle(detail, 52),
    rows: [{ label: "Path", value: detail }, ...typeRow(detail)],
  };
}

function isLocalChangeTitle(lowerTitle: string): boolean {
  return ["local file", "local folder", "local item"].some((words) => lowerTitle.includes(words));
}

// ---- Tooltip rows from free detail lines --------------------------------

const SIDE_COUNT_WORDS: [RegExp, string][] = [
  [/\+(\d+)\s*created/i, "Created"],
  [/~(\d+)\s*updated/i, "Updated"],
  [/-(\d+)\s*deleted/i, "Deleted"],
  [/r(\d+)\s*renamed/i, "Renamed"],
];

function rowsOfLine(line: string): TooltipEntry[] {
  const options = /^changed (\d+) options?(?:\(s\))?$/i.exec(line);
  if (options) return [{ label: "Changed options", value: options[1] }];
  const files = /^syncing (\d+) files?(?:\.\.\.)?$/i.exec(line);
  if (files) return [{ label: "Files", value: files[1] }];

  const colon = line.indexOf(":", 1);
  const split = colon > 0 && colon < line.length - 1;
  const label = split ? line.slice(0, colon).trim() : "Detail";
  const value = split ? line.slice(colon + 1).trim() : line;

  if (label.toLowerCase() === "examples") {
    return value
      .split("|")
      .map((item) => item.trim())
      .filter((item) => item !== "")
      .map((item) => ({ label: "Example", value: item }));
  }
  if (/side|changes/i.test(label)) {
    const counts: TooltipEntry[] = [];
    for (const [pattern, word] of SIDE_COUNT_WORDS) {
      const match = pattern.exec(value);
      if (match) counts.push({ label: `${label} ${word}`, value: match[1] });
    }
    if (counts.length > 0) return counts;
  }
  return [{ label, value }];
}

function rawDetailRows(detail: string): TooltipEntry[] {
  return detail
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .flatMap(rowsOfLine);
}

// A tooltip is keyed by its labels; a repeated label is numbered so that
// both rows show and neither hides the other.
function numberRepeatedLabels(rows: TooltipEntry[]): TooltipEntry[] {
  const seen = new Map<string, number>();
  return rows.map((row) => {
    const count = (seen.get(row.label) ?? 0) + 1;
    seen.set(row.label, count);
    return count === 1 ? row : { label: `${row.label} ${count}`, value: row.value };
  });
}

export function parseDetailLines(detail: string): TooltipEntry[] {
  return numberRepeatedLabels(rawDetailRows(detail));
}

// ---- The view model and its cache ---------------------------------------

// A refresh of the panel hands over fresh objects for the same entries, so
// the cache is keyed by content, not by object; the oldest model goes first
// once it is full so that a long session's memory stays bounded.
export const VIEW_CACHE_LIMIT = 2000;
const viewCache = new Map<string, ActivityEntryView>();

function cacheKey(entry: ActivityEvent): string {
  return [
    entry.id,
    entry.timestamp,
    entry.level,
    entry.category,
    entry.syncPairId ?? "",
    entry.title,
    entry.detail ?? "",
  ].join("|");
}

function iconKeyOf(entry: ActivityEvent, lowerTitle: string): ActivityIconKey {
  if (entry.level === "error") return "error";
  if (entry.level === "warning") return "warning";
  return classifyActivityTitle(lowerTitle);
}

function buildView(entry: ActivityEvent): ActivityEntryView {
  let title = normalizeActivityTitle(entry.title);
  const lowerTitle = title.toLowerCase();
  const trimmedDetail = entry.detail?.trim() ?? "";
  let detail = trimmedDetail === "" ? null : summarizeScanDetail(trimmedDetail);
  const label = categoryLabel(entry.category);
  const rows: TooltipEntry[] = [
    { label: "Time", value: new Date(entry.timestamp).toLocaleString() },
    { label: "Category", value: label },
  ];

  const rewrite =
    trimmedDetail === ""
      ? null
      : ((lowerTitle.includes("sync applied") ? describeSyncApplied(trimmedDetail) : null) ??
        (isLocalChangeTitle(lowerTitle) ? describeLocalChange(lowerTitle, trimmedDetail) : null));
  if (rewrite) {
    title = rewrite.title;
    detail = rewrite.detail;
    rows.push(...rewrite.rows);
  } else if (trimmedDetail !== "") {
    rows.push(...rawDetailRows(trimmedDetail));
  }
  if (entry.syncPairId) rows.push({ label: "Sync Pair", value: entry.syncPairId });

  return {
    title,
    detail,
    iconKey: iconKeyOf(entry, lowerTitle),
    categoryLabel: label,
    tooltipEntries: numberRepeatedLabels(rows),
  };
}

export function describeActivityEvent(entry: ActivityEvent): ActivityEntryView {
  const key = cacheKey(entry);
  const cached = viewCache.get(key);
  if (cached) return cached;
  const view = buildView(entry);
  if (viewCache.size >= VIEW_CACHE_LIMIT) {
    const oldest = viewCache.keys().next().value;
    if (oldest !== undefined) viewCache.delete(oldest);
  }
  viewCache.set(key, view);
  return view;
}

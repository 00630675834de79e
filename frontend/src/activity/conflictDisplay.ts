// What the Resolve Conflict dialog shows of each side. A side's value may be
// absent (the side was deleted, or the scan could not read it): it shows as
// a dash, never as a made-up zero.

const ABSENT = "\u2014";
const KB = 1024;
const MB = 1024 * 1024;

export function formatConflictSize(bytes: number | null | undefined): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return ABSENT;
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  return `${(bytes / MB).toFixed(1)} MB`;
}

export function formatConflictTime(time: string | null | undefined, locale?: string): string {
  const parsed = time ? Date.parse(time) : Number.NaN;
  if (Number.isNaN(parsed)) return ABSENT;
  return new Date(parsed).toLocaleString(locale, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

// Enough of a hash to tell two apart at a glance.
export function shortenHash(hash: string | null | undefined): string {
  if (!hash) return ABSENT;
  return hash.length <= 12 ? hash : `${hash.slice(0, 6)}...${hash.slice(-6)}`;
}

const TEXT_EXTENSIONS = new Set([
  "txt", "md", "json", "xml", "csv", "yaml", "yml", "toml", "html", "css", "js", "ts", "vue", "py", "rs", "go",
]);

export function isTextFile(relativePath: string): boolean {
  const dot = relativePath.lastIndexOf(".");
  return dot >= 0 && TEXT_EXTENSIONS.has(relativePath.slice(dot + 1).toLowerCase());
}

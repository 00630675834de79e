// Texts of the settings screens that are worked out from a value.

// A background task's time to go: "Now" once it is due.
export function formatCountdown(seconds: number): string {
  if (!(seconds > 0)) return "Now";
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return minutes > 0 ? `${minutes}m ${rest}s` : `${rest}s`;
}

// The debug log's size: whole bytes, else one decimal, up to GB.
export function formatLogFileSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// A folder's size with up to two decimals ("1.5 KB"). Sizes past the last
// unit stay in TB rather than lose their unit.
export function formatStorageSize(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  const unit = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = Math.round((bytes / 1024 ** unit) * 100) / 100;
  return `${value} ${units[unit]}`;
}

// "tolvaren-debug-2026-01-05T09-00-00-000Z.log": the time with nothing a
// file name may not hold.
export function debugLogExportFileName(now: Date = new Date()): string {
  return `tolvaren-debug-${now.toISOString().replace(/[:.]/g, "-")}.log`;
}

// The last segment of a pair's local folder, or `fallback` when it has none.
export function lastPathSegment(path: string | undefined, fallback: string, separators: RegExp = /[/\\]/): string {
  const segments = (path ?? "").split(separators);
  return segments[segments.length - 1] || fallback;
}

// The one value every key holds, or "" (the select's placeholder) when they differ.
export function sharedValue<T>(values: readonly T[]): T | "" {
  return values.length > 0 && values.every((value) => value === values[0]) ? values[0] : "";
}

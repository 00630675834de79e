// The texts and numbers of live syncing: what the status bar reads and what a
// finished, blocked or failed sync tells the user. Pure, so the store and the
// status bar only decide when to show them.

import { SMOOTH_SPEED_ALPHA } from "../core/constants";

// A pair is named by its local folder, which the user chose and recognises;
// without the pair, its id, and without even that, the batch.
export function pairLabel(localPath: string | null | undefined, pairId: string, batchId: string): string {
  if (localPath !== null && localPath !== undefined) {
    const parts = localPath.split(/[/\\]/);
    const last = parts[parts.length - 1];
    return last === "" ? localPath : last;
  }
  return pairId !== "" ? pairId : batchId;
}

export interface Completion {
  files: number;
  name: string | null;
  fileNames: string[];
  action: string;
}

export function completionText({ files, name, fileNames, action }: Completion): string {
  if (files <= 0) return name ? `${name} — already up to date` : "Already up to date";
  if (fileNames.length > 0) {
    const shown = fileNames.slice(0, 2);
    const rest = files - shown.length;
    const names = shown.join(", ") + (rest > 0 ? ` +${rest} more` : "");
    return name ? `${name} · ${names} — ${action}` : `${names} — ${action}`;
  }
  const count = files === 1 ? "1 file" : `${files} files`;
  return name ? `${name} — ${count} ${action}` : `${count} ${action}`;
}

export function conflictText(label: string, count: number): string {
  return `${label} — ${count} ${count === 1 ? "file needs resolution" : "files need resolution"}`;
}

// The sync was refused before anything changed; the user must learn why and
// where the limit is set, or the click looks as if it did nothing.
export function deletionGuardText(label: string, deletes: number): string {
  const files = deletes === 1 ? "1 file" : `${deletes} files`;
  return (
    `${label}: this sync would delete ${files}, more than the deletion guard allows, so nothing was changed. ` +
    "If the deletions are intended, raise the limit in Settings › Safety and sync again."
  );
}

// "0" for nothing to measure yet; one decimal below 10 % so a large batch
// visibly moves, and never "0.0" once something has been done (but 0.6 %
// reads 0.6, not a floor of 0.1 that would understate it).
export function progressPercentText(completed: number, total: number): string {
  if (!(total > 0)) return "0";
  const percent = Math.min(100, Math.max(0, (completed / total) * 100));
  if (percent > 0 && percent < 0.1) return "0.1";
  if (percent < 10) return percent.toFixed(1);
  return String(Math.round(percent));
}

export function speedText(kilobytesPerSecond: number): string {
  if (!(kilobytesPerSecond >= 1)) return "0 KB/s";
  if (kilobytesPerSecond < 10) return `${kilobytesPerSecond.toFixed(1)} KB/s`;
  if (kilobytesPerSecond < 1024) return `${Math.round(kilobytesPerSecond)} KB/s`;
  return `${(kilobytesPerSecond / 1024).toFixed(1)} MB/s`;
}

// Exponential smoothing of the reported speed; the first sample of a
// transfer is taken as it is so the bar does not creep up from zero.
export function smoothSpeed(previous: number, bytesPerSecond: number): number {
  const sample = Math.max(0, bytesPerSecond / 1024);
  return previous <= 0 ? sample : previous * (1 - SMOOTH_SPEED_ALPHA) + sample * SMOOTH_SPEED_ALPHA;
}

export interface Speeds {
  upload: number;
  download: number;
}

// A report names its direction; one without a known direction counts for
// both halves, continuing from the busier one.
export function nextSpeeds(speeds: Speeds, bytesPerSecond: number, direction: unknown): Speeds {
  if (direction === "to_remote") return { ...speeds, upload: smoothSpeed(speeds.upload, bytesPerSecond) };
  if (direction === "to_local") return { ...speeds, download: smoothSpeed(speeds.download, bytesPerSecond) };
  const both = smoothSpeed(Math.max(speeds.upload, speeds.download), bytesPerSecond);
  return { upload: both, download: both };
}

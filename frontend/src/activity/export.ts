// The activity export's three file formats. Each is a pure function of the
// entries (newest first, as the log answers them) and the time of the export;
// lines end in "\n" and no file ends with one.
import type { ActivityEvent } from "./types";

export type ActivityExportFormat = "txt" | "json" | "html";

const NONE = "\u2014";

function present(text: string | null | undefined): text is string {
  return typeof text === "string" && text !== "";
}

export function formatActivityText(events: readonly ActivityEvent[]): string {
  const lines: string[] = [];
  for (const event of events) {
    lines.push(`[${event.timestamp}] ${event.level.toUpperCase()} · ${event.category}`);
    lines.push(`Title: ${event.title}`);
    if (present(event.detail)) lines.push(`Detail: ${event.detail}`);
    if (present(event.accountId)) lines.push(`Account ID: ${event.accountId}`);
    if (present(event.syncPairId)) lines.push(`Sync Pair ID: ${event.syncPairId}`);
    if (present(event.relatedBatchId)) lines.push(`Batch ID: ${event.relatedBatchId}`);
    lines.push("---");
  }
  return lines.join("\n");
}

// The entries exactly as received: their keys, order and nulls.
export function formatActivityJson(events: readonly ActivityEvent[], now: Date = new Date()): string {
  return JSON.stringify({ exportedAt: now.toISOString(), count: events.length, events }, null, 2);
}

// "&" first, so the entities the others introduce are not escaped again.
export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const HTML_HEAD = [
  "<!doctype html>",
  '<html lang="en">',
  "<head>",
  '  <meta charset="utf-8" />',
  '  <meta name="viewport" content="width=device-width, initial-scale=1" />',
  "  <title>Tolvaren Activity Export</title>",
  "  <style>",
  "    body { font-family: Inter, system-ui, sans-serif; margin: 20px; color: #1f2937; }",
  "    h1 { margin: 0 0 8px 0; font-size: 1.25rem; }",
  "    p.meta { margin: 0 0 16px 0; color: #6b7280; font-size: 0.9rem; }",
  "    table { border-collapse: collapse; width: 100%; font-size: 0.875rem; }",
  "    th, td { border: 1px solid #e5e7eb; padding: 8px; vertical-align: top; text-align: left; }",
  "    th { background: #f9fafb; }",
  "    pre { margin: 0; white-space: pre-wrap; word-break: break-word; font-family: inherit; }",
  "  </style>",
  "</head>",
  "<body>",
  "  <h1>Tolvaren Activity Export</h1>",
];

const HTML_COLUMNS = ["Timestamp", "Level", "Category", "Title", "Detail", "Account ID", "Sync Pair ID", "Batch ID"];

function htmlRow(event: ActivityEvent): string {
  const orNone = (text: string | null) => (present(text) ? escapeHtml(text) : NONE);
  const cells = [
    escapeHtml(event.timestamp),
    escapeHtml(event.level),
    escapeHtml(event.category),
    escapeHtml(event.title),
    present(event.detail) ? `<pre>${escapeHtml(event.detail)}</pre>` : NONE,
    orNone(event.accountId),
    orNone(event.syncPairId),
    orNone(event.relatedBatchId),
  ];
  return `\n        <tr>${cells.map((cell) => `\n          <td>${cell}</td>`).join("")}\n        </tr>\n      `;
}

export function formatActivityHtml(events: readonly ActivityEvent[], now: Date = new Date()): string {
  return [
    ...HTML_HEAD,
    `  <p class="meta">Generated: ${now.toISOString()} · Events: ${events.length}</p>`,
    "  <table>",
    "    <thead>",
    "      <tr>",
    ...HTML_COLUMNS.map((column) => `        <th>${column}</th>`),
    "      </tr>",
    "    </thead>",
    `    <tbody>${events.map(htmlRow).join("")}</tbody>`,
    "  </table>",
    "</body>",
    "</html>",
  ].join("\n");
}

// tolvaren-activity-2026-12-14T17-39-24-123Z.json: the time without the
// characters some file systems refuse.
export function activityExportFileName(format: ActivityExportFormat, now: Date = new Date()): string {
  return `tolvaren-activity-${now.toISOString().replace(/[:.]/g, "-")}.${format}`;
}

export function formatActivity(format: ActivityExportFormat, events: readonly ActivityEvent[], now: Date): string {
  if (format === "txt") return formatActivityText(events);
  if (format === "json") return formatActivityJson(events, now);
  return formatActivityHtml(events, now);
}

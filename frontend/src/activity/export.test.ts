import { describe, expect, it } from "vitest";
import type { ActivityEvent } from "./types";
import {
  activityExportFileName,
  escapeHtml,
  formatActivityHtml,
  formatActivityJson,
  formatActivityText,
} from "./export";

const NOW = new Date("2026-12-14T17:39:24.123Z");

const FULL: ActivityEvent = {
  id: "a1",
  timestamp: "2026-12-14T17:00:00Z",
  level: "error",
  category: "sync",
  accountId: "acc-1",
  syncPairId: "pair-1",
  title: `Upload of <a & b> "failed" it's`,
  detail: "Line one\nLine two",
  relatedBatchId: "batch-1",
};

const BARE: ActivityEvent = {
  id: "a2",
  timestamp: "2026-12-14T16:00:00Z",
  level: "info",
  category: "file_change",
  accountId: null,
  syncPairId: null,
  title: "Local file created",
  detail: null,
  relatedBatchId: null,
};

describe("the TXT export", () => {
  it("writes each entry's lines, the present ones only, as stored, without a final line feed", () => {
    expect(formatActivityText([FULL, { ...BARE, detail: "" }])).toBe(
      [
        "[2026-12-14T17:00:00Z] ERROR · sync",
        `Title: Upload of <a & b> "failed" it's`,
        "Detail: Line one",
        "Line two",
        "Account ID: acc-1",
        "Sync Pair ID: pair-1",
        "Batch ID: batch-1",
        "---",
        "[2026-12-14T16:00:00Z] INFO · file_change",
        "Title: Local file created",
        "---",
      ].join("\n"),
    );
  });

  it("is empty for an empty log", () => {
    expect(formatActivityText([])).toBe("");
  });
});

describe("the JSON export", () => {
  it("holds the time, the count and the entries as received, indented by two", () => {
    const text = formatActivityJson([BARE], NOW);
    expect(text).toBe(
      [
        "{",
        '  "exportedAt": "2026-12-14T17:39:24.123Z",',
        '  "count": 1,',
        '  "events": [',
        "    {",
        '      "id": "a2",',
        '      "timestamp": "2026-12-14T16:00:00Z",',
        '      "level": "info",',
        '      "category": "file_change",',
        '      "accountId": null,',
        '      "syncPairId": null,',
        '      "title": "Local file created",',
        '      "detail": null,',
        '      "relatedBatchId": null',
        "    }",
        "  ]",
        "}",
      ].join("\n"),
    );
  });

  it("keeps quotes and markup of the texts under JSON's own escaping", () => {
    const read = JSON.parse(formatActivityJson([FULL], NOW));
    expect(read.events[0]).toEqual(FULL);
  });

  it("gives an empty array for an empty log", () => {
    expect(formatActivityJson([], NOW)).toBe('{\n  "exportedAt": "2026-12-14T17:39:24.123Z",\n  "count": 0,\n  "events": []\n}');
  });
});

describe("the HTML export", () => {
  it.each([
    ["<", "&lt;"],
    [">", "&gt;"],
    ["&", "&amp;"],
    ['"', "&quot;"],
    ["'", "&#39;"],
    ["&lt;", "&amp;lt;"],
    ["plain", "plain"],
  ])("escapes %s as %s", (text, escaped) => {
    expect(escapeHtml(text)).toBe(escaped);
  });

  it("writes one escaped row per entry, the detail as one <pre> cell, absent values as a dash", () => {
    const lines = formatActivityHtml([FULL, BARE], NOW).split("\n");
    expect(lines.slice(0, 3)).toEqual(["<!doctype html>", '<html lang="en">', "<head>"]);
    expect(lines[18]).toBe('  <p class="meta">Generated: 2026-12-14T17:39:24.123Z · Events: 2</p>');
    expect(lines.slice(22, 30)).toEqual(
      ["Timestamp", "Level", "Category", "Title", "Detail", "Account ID", "Sync Pair ID", "Batch ID"].map(
        (name) => `        <th>${name}</th>`,
      ),
    );
    expect(lines.slice(32)).toEqual([
      "    <tbody>",
      "        <tr>",
      "          <td>2026-12-14T17:00:00Z</td>",
      "          <td>error</td>",
      "          <td>sync</td>",
      "          <td>Upload of &lt;a &amp; b&gt; &quot;failed&quot; it&#39;s</td>",
      "          <td><pre>Line one",
      "Line two</pre></td>",
      "          <td>acc-1</td>",
      "          <td>pair-1</td>",
      "          <td>batch-1</td>",
      "        </tr>",
      "      ",
      "        <tr>",
      "          <td>2026-12-14T16:00:00Z</td>",
      "          <td>info</td>",
      "          <td>file_change</td>",
      "          <td>Local file created</td>",
      "          <td>\u2014</td>",
      "          <td>\u2014</td>",
      "          <td>\u2014</td>",
      "          <td>\u2014</td>",
      "        </tr>",
      "      </tbody>",
      "  </table>",
      "</body>",
      "</html>",
    ]);
  });

  it("opens and closes the table body on one line for an empty log", () => {
    const lines = formatActivityHtml([], NOW).split("\n");
    expect(lines).toHaveLength(36);
    expect(lines[32]).toBe("    <tbody></tbody>");
    expect(lines[18]).toContain("Events: 0");
  });
});

describe("the export's file name", () => {
  it.each([
    ["json", "tolvaren-activity-2026-12-14T17-39-24-123Z.json"],
    ["txt", "tolvaren-activity-2026-12-14T17-39-24-123Z.txt"],
    ["html", "tolvaren-activity-2026-12-14T17-39-24-123Z.html"],
  ] as const)("for %s is %s", (format, name) => {
    expect(activityExportFileName(format, NOW)).toBe(name);
  });
});

import { describe, expect, it } from "vitest";
import {
  classifyActivityTitle,
  describeActivityEvent,
  normalizeActivityTitle,
  parseDetailLines,
  parseSyncAppliedCounts,
  shortenMiddle,
  summarizeScanDetail,
  VIEW_CACHE_LIMIT,
} from "./describe";
import type { ActivityEvent } from "./types";

let nextId = 0;
function entry(fields: Partial<ActivityEvent>): ActivityEvent {
  nextId += 1;
  return {
    id: `e${nextId}`,
    timestamp: "2026-03-01T12:00:00Z",
    level: "info",
    category: "sync",
    accountId: null,
    syncPairId: null,
    title: "Something",
    detail: null,
    relatedBatchId: null,
    ...fields,
  };
}

function labels(view: { tooltipEntries: { label: string }[] }): string[] {
  return view.tooltipEntries.map((row) => row.label);
}

function row(view: { tooltipEntries: { label: string; value: string }[] }, label: string): string | undefined {
  return view.tooltipEntries.find((r) => r.label === label)?.value;
}

describe("normalizeActivityTitle", () => {
  it.each([
    ["Auto-sync (watcher) · no changes", "Auto-sync (watcher) · no changes detected"],
    ["  auto-sync (scheduler)·NO CHANGES DETECTED ", "Auto-sync (scheduler) · no changes detected"],
    ["AUTO-SYNC (watcher)  ·  changes detected", "Auto-sync (watcher) · changes detected"],
    ["Sync scan · no changes", "Sync scan · no changes detected"],
    ["sync scan ·changes detected", "Sync scan · changes detected"],
    ["Sync scan · changes", "Sync scan · changes"],
    ["  Account added  ", "Account added"],
  ])("%j becomes %j", (title, expected) => {
    expect(normalizeActivityTitle(title)).toBe(expected);
  });
});

describe("summarizeScanDetail", () => {
  it.each([
    [
      "Scanned 40 files\nDetected changes: +2 ~1 -0\nc.txt\nd.txt\nIgnored during scan: 3 files, 1 folder",
      "Changes: +2 ~1 -0 · Ignored: 3 files, 1 folders",
    ],
    ["detected CHANGES: +5 ~0 -7", "Changes: +5 ~0 -7"],
    ["Ignored during scan: 1 file, 2 folders", "Ignored: 1 files, 2 folders"],
    ["Nothing to summarise here", "Nothing to summarise here"],
  ])("%j", (detail, expected) => {
    expect(summarizeScanDetail(detail)).toBe(expected);
  });
});

describe("classifyActivityTitle", () => {
  it.each([
    ["sync options changed", "settings"],
    ["local file renamed", "rename"],
    ["local file moved", "move"],
    ["upload failed", "upload"],
    ["download finished", "download"],
    ["local file deleted", "delete"],
    ["pair removed", "delete"],
    ["account added", "create"],
    ["local file updated", "update"],
    ["settings modified", "update"],
    ["sync scan · changes detected", "sync"],
    ["local file moved and removed", "move"],
    ["sync applied: 3 change(s)", "sync"],
    ["account renamed", "rename"],
    ["something else", "file"],
  ])("%j is %s", (title, key) => {
    expect(classifyActivityTitle(title)).toBe(key);
  });

  it("lets the level override the title", () => {
    expect(describeActivityEvent(entry({ level: "error", title: "Upload done" })).iconKey).toBe("error");
    expect(describeActivityEvent(entry({ level: "warning", title: "Upload done" })).iconKey).toBe("warning");
    expect(describeActivityEvent(entry({ title: "Upload done" })).iconKey).toBe("upload");
  });
});

describe("shortenMiddle", () => {
  it.each([
    ["a".repeat(42), 42, "a".repeat(42)],
    [`${"a".repeat(20)}${"m".repeat(10)}${"z".repeat(20)}`, 42, `${"a".repeat(20)}…${"z".repeat(20)}`],
    ["abcdefghijklmnop", 5, "abcd…mnop"],
    ["abcdefghijklmnop", 9, "abcd…mnop"],
    ["abcdefghijklmnop", 11, "abcde…lmnop"],
  ])("%j to %i", (text, limit, expected) => {
    expect(shortenMiddle(text, limit)).toBe(expected);
  });

  it("never splits a character made of two code units", () => {
    const text = "😀".repeat(30);
    const short = shortenMiddle(text, 9);
    expect(short).toBe(`${"😀".repeat(4)}…${"😀".repeat(4)}`);
  });
});

describe("parseSyncAppliedCounts", () => {
  it("reads both sides, renames optional", () => {
    expect(
      parseSyncAppliedCounts("Local side: +1 created, ~2 updated, -3 deleted, r4 renamed\nREMOTE SIDE: +5 created, ~6 updated, -7 deleted"),
    ).toEqual({
      local: { created: 1, updated: 2, deleted: 3, renamed: 4 },
      remote: { created: 5, updated: 6, deleted: 7, renamed: 0 },
    });
  });

  it("answers nothing with one side missing", () => {
    expect(parseSyncAppliedCounts("Local side: +1 created, ~2 updated, -3 deleted")).toBeNull();
  });
});

describe("describeActivityEvent", () => {
  it("turns a batch summary into the sync-complete line", () => {
    const view = describeActivityEvent(
      entry({
        title: "Sync Applied: 9 change(s)",
        detail: "Local side: +1 created, ~2 updated, -3 deleted, r1 renamed\nRemote side: +4 created, ~0 updated, -1 deleted, r2 renamed",
        syncPairId: "pair-7",
      }),
    );
    expect(view.title).toBe("Sync complete · ↑4 ↓3 −4 ↻3");
    expect(view.detail).toBe("Uploads and downloads completed successfully.");
    expect(labels(view)).toEqual(["Time", "Category", "Uploads", "Downloads", "Deletes", "Renames", "Sync Pair"]);
    expect(row(view, "Sync Pair")).toBe("pair-7");
  });

  it("keeps a batch summary with only one side as it was, its lines as rows", () => {
    const view = describeActivityEvent(
      entry({ title: "Sync Applied: 2 change(s)", detail: "Local side: +1 created, ~1 updated, -0 deleted" }),
    );
    expect(view.title).toBe("Sync Applied: 2 change(s)");
    expect(view.detail).toBe("Local side: +1 created, ~1 updated, -0 deleted");
    expect(view.tooltipEntries.slice(2)).toEqual([
      { label: "Local side Created", value: "1" },
      { label: "Local side Updated", value: "1" },
      { label: "Local side Deleted", value: "0" },
    ]);
  });

  it.each([
    ["Local file renamed", "from: C:\\a\\old.txt\nto: C:\\a\\new.txt", "Rename · new.txt", "C:\\a\\old.txt → C:\\a\\new.txt"],
    ["Local folder moved", "from: /home/u/Docs/plans\nto: /home/u/Archive/plans", "Move · plans", "/home/u/Docs/plans → /home/u/Archive/plans"],
  ])("%s shows both paths", (title, detail, expectedTitle, expectedDetail) => {
    const view = describeActivityEvent(entry({ category: "file_change", title, detail }));
    expect(view.title).toBe(expectedTitle);
    expect(view.detail).toBe(expectedDetail);
  });

  it("gives a rename its From, To and Type rows", () => {
    const view = describeActivityEvent(
      entry({ category: "file_change", title: "Local file renamed", detail: "from: C:\\a\\old.txt\nto: C:\\a\\new.txt" }),
    );
    expect(view.tooltipEntries.slice(1)).toEqual([
      { label: "Category", value: "change" },
      { label: "From", value: "C:\\a\\old.txt" },
      { label: "To", value: "C:\\a\\new.txt" },
      { label: "Type", value: "TXT" },
    ]);
  });

  it("reads a rename whose old path holds the word to:", () => {
    const view = describeActivityEvent(
      entry({ category: "file_change", title: "Local file renamed", detail: "from: /p/photo:1.jpg\nto: /p/photo-1.jpg" }),
    );
    expect(view.title).toBe("Rename · photo-1.jpg");
    expect(row(view, "From")).toBe("/p/photo:1.jpg");
  });

  it.each([
    ["Local file created", "/home/u/notes.MD", "Create · notes.MD", "MD"],
    ["Local file deleted", "/home/u/old", "Delete · old", undefined],
    ["Local item updated", "/home/u/dir/", "Update · dir", undefined],
    ["Local file touched", "/x/archive.tar.gz", "Change · archive.tar.gz", "GZ"],
  ])("%s at %s", (title, path, expectedTitle, type) => {
    const view = describeActivityEvent(entry({ category: "file_change", title, detail: path }));
    expect(view.title).toBe(expectedTitle);
    expect(view.detail).toBe(path);
    expect(row(view, "Path")).toBe(path);
    expect(row(view, "Type")).toBe(type);
  });

  it("cuts long names and paths in the middle", () => {
    const path = `/home/u/${"d".repeat(60)}/${"n".repeat(20)}-${"m".repeat(20)}.txt`;
    const view = describeActivityEvent(entry({ category: "file_change", title: "Local file created", detail: path }));
    expect(view.title).toBe(`Create · ${"n".repeat(13)}…${"m".repeat(9)}.txt`);
    expect(view.detail).toBe(shortenMiddle(path, 52));
    expect(Array.from(view.detail ?? "")).toHaveLength(51);
    expect(row(view, "Path")).toBe(path);
  });

  it("summarises a scan's detail and drops a blank one", () => {
    expect(
      describeActivityEvent(entry({ title: "Sync scan · changes", detail: "Detected changes: +1 ~0 -0\nfoo.txt" })).detail,
    ).toBe("Changes: +1 ~0 -0");
    expect(describeActivityEvent(entry({ detail: "   \n " })).detail).toBeNull();
  });

  it.each([
    ["sync", "sync"],
    ["file_change", "change"],
    ["safety", "safety"],
    ["account", "account"],
    ["system", "system"],
    ["other", "other"],
  ])("category %s reads %s", (category, label) => {
    const view = describeActivityEvent(entry({ category }));
    expect(view.categoryLabel).toBe(label);
    expect(row(view, "Category")).toBe(label);
  });

  it("numbers a detail label that repeats a fixed row", () => {
    const view = describeActivityEvent(entry({ detail: "Category: custom" }));
    expect(labels(view)).toEqual(["Time", "Category", "Category 2"]);
  });
});

describe("parseDetailLines", () => {
  it.each<[string, { label: string; value: string }[]]>([
    ["Changed 3 option(s)", [{ label: "Changed options", value: "3" }]],
    ["changed 1 option", [{ label: "Changed options", value: "1" }]],
    ["Syncing 12 files...", [{ label: "Files", value: "12" }]],
    ["Syncing 1 file...", [{ label: "Files", value: "1" }]],
    ["Error: disk full", [{ label: "Error", value: "disk full" }]],
    [":leading colon", [{ label: "Detail", value: ":leading colon" }]],
    ["trailing colon:", [{ label: "Detail", value: "trailing colon:" }]],
    ["no colon at all", [{ label: "Detail", value: "no colon at all" }]],
    ["Time: 12:30:00", [{ label: "Time", value: "12:30:00" }]],
    [
      "Examples: a.txt | | b.txt|c.txt ",
      [
        { label: "Example", value: "a.txt" },
        { label: "Example 2", value: "b.txt" },
        { label: "Example 3", value: "c.txt" },
      ],
    ],
    [
      "Remote side: +2 created, r1 renamed",
      [
        { label: "Remote side Created", value: "2" },
        { label: "Remote side Renamed", value: "1" },
      ],
    ],
    ["Side note: nothing counted", [{ label: "Side note", value: "nothing counted" }]],
    ["Path: /a/+2 created", [{ label: "Path", value: "/a/+2 created" }]],
    [
      "Changes: +1 created, ~2 updated\n\n  Changes: -3 deleted  ",
      [
        { label: "Changes Created", value: "1" },
        { label: "Changes Updated", value: "2" },
        { label: "Changes Deleted", value: "3" },
      ],
    ],
    [
      "Changes: none\nChanges: still none\nChanges: really",
      [
        { label: "Changes", value: "none" },
        { label: "Changes 2", value: "still none" },
        { label: "Changes 3", value: "really" },
      ],
    ],
  ])("%j", (detail, rows) => {
    expect(parseDetailLines(detail)).toEqual(rows);
  });
});

describe("the view cache", () => {
  it("answers the same model for an equal entry and a new one when it changes", () => {
    const first = entry({ title: "Upload done", detail: "Files: 2" });
    const again = { ...first };
    expect(describeActivityEvent(again)).toBe(describeActivityEvent(first));
    expect(describeActivityEvent({ ...first, detail: "Files: 3" })).not.toBe(describeActivityEvent(first));
  });

  it("holds the last models up to its bound and drops the first inserted", () => {
    const oldest = entry({ title: "oldest" });
    const oldestView = describeActivityEvent(oldest);
    for (let i = 1; i < VIEW_CACHE_LIMIT; i += 1) describeActivityEvent(entry({ title: `filler ${i}` }));
    expect(describeActivityEvent({ ...oldest })).toBe(oldestView);
    describeActivityEvent(entry({ title: "one too many" }));
    const rebuilt = describeActivityEvent({ ...oldest });
    expect(rebuilt).not.toBe(oldestView);
    expect(rebuilt).toEqual(oldestView);
  });
});

import { describe, expect, it } from "vitest";
import type { SyncPair } from "../stores/syncPairs";
import { samplePair } from "../stores/syncPairs.fixture";
import { buildIgnoreMatcher } from "./ignoreMatcher";
import {
  boxValue,
  customizedSettingsPaths,
  decideToggle,
  formatSize,
  isIgnored,
  nodeFromItem,
  toggleRequest,
  treeSets,
  type FolderNode,
} from "./treeState";

const pair = (id: string, cloudPath: string, fields: Partial<SyncPair> = {}) =>
  samplePair(id, "a", `work:${cloudPath}`, fields);

const dir = (path: string): FolderNode => ({ path, name: path.split("/").pop()!, isDir: true });
const file = (path: string): FolderNode => ({ path, name: path.split("/").pop()!, isDir: false });

describe("a row's box", () => {
  // Documents synced, with its Tmp excluded; Projects/Docs synced on its own.
  const pairs = [pair("docs", "Documents"), pair("tmp", "Documents/Tmp", { isActive: false }), pair("pd", "Projects/Docs")];
  const sets = treeSets(pairs, ["Documents/Work/Drafts"]);

  it.each([
    [dir("Documents"), "indeterminate"],
    [dir("Documents/Tmp"), false],
    [file("Documents/Tmp/a.txt"), false],
    [dir("Documents/Work"), "indeterminate"],
    [dir("Documents/Work/Drafts"), false],
    [file("Documents/Work/b.txt"), true],
    [dir("Projects"), "indeterminate"],
    [dir("Projects/Docs"), true],
    [dir("Projects/Docsx"), false],
    [dir("Photos"), false],
  ] as const)("%o is %s", (node, value) => {
    expect(boxValue(node, sets, false)).toBe(value);
  });

  it("a listed folder follows its children", () => {
    const only = treeSets([pair("a", "Music/A"), pair("b", "Music/B")], []);
    const music = dir("Music");
    // Pairs below an unsynced folder make it mixed before its children count.
    expect(boxValue(music, only, false, [dir("Music/A"), dir("Music/B")])).toBe("indeterminate");
    const synced = treeSets([pair("m", "Music")], []);
    expect(boxValue(music, synced, false, [dir("Music/A"), file("Music/c.mp3")])).toBe(true);
    expect(boxValue(music, synced, false, [])).toBe(true);
  });

  it("an ignored row is unticked, even inside a synced folder", () => {
    const synced = treeSets([pair("w", "web")], []);
    expect(boxValue(dir("web/node_modules"), synced, true)).toBe(false);
    expect(boxValue(dir("web/node_modules"), synced, false)).toBe(true);
  });
});

describe("an ignored row", () => {
  const matcher = buildIgnoreMatcher(true, "node_modules/**,Thumbs.db,*.log");

  it.each([
    ["web/node_modules", false],
    ["web/node_modules/vue", true],
    ["web/node_modules/vue/x/index.js", true],
    ["web/img/Thumbs.db", true],
    // Inside an ignored name: a folder called a.log hides what it holds.
    ["logs/a.log/inner/b.txt", true],
    ["logs/b.txt", false],
  ])("%s -> %s", (path, ignored) => {
    expect(isIgnored(path, matcher)).toBe(ignored);
  });

  it("is none while ignoring is off", () => {
    expect(isIgnored("web/node_modules/vue", buildIgnoreMatcher(false, "node_modules/**"))).toBe(false);
  });
});

describe("a click on a row's box", () => {
  const pairs = [
    pair("docs", "Documents"),
    pair("tmp", "Documents/Tmp", { isActive: false }),
    pair("old", "Old", { isActive: false }),
    pair("proj", "Projects"),
    pair("pd", "Projects/Docs"),
  ];
  const decide = (path: string, nextChecked: boolean, exclusions: string[] = []) =>
    decideToggle(toggleRequest(path, nextChecked, treeSets(pairs, exclusions)), pairs);

  it.each([
    ["ticking an exclusion inside a sync removes it", "Documents/Tmp", true, [], { kind: "include", removePairId: "tmp" }],
    ["ticking a switched-off pair switches it on", "Old", true, [], { kind: "include", reactivatePairId: "old" }],
    ["ticking a path only the page excluded", "Documents/Work", true, ["Documents/Work"], { kind: "include" }],
    ["ticking an unsynced folder maps it", "Photos", true, [], { kind: "map" }],
    ["ticking a synced folder", "Documents/Work", true, [], { kind: "none" }],
    ["ticking a mixed synced folder", "Documents", true, [], { kind: "none" }],
    ["unticking a pair of its own", "Documents", false, [], { kind: "confirmStop" }],
    ["unticking a pair inside a pair", "Projects/Docs", false, [], { kind: "confirmStop" }],
    ["unticking an unsynced folder", "Photos", false, [], { kind: "none" }],
  ] as const)("%s", (_, path, next, exclusions, action) => {
    expect(decide(path, next, [...exclusions])).toEqual(action);
  });

  it("unticking a folder synced through its parent excludes it from the nearest enclosing pair", () => {
    const action = decide("Projects/Docs/Drafts", false);
    expect(action.kind).toBe("exclude");
    expect(action.kind === "exclude" && action.enclosing.id).toBe("pd");
  });
});

describe("nested pairs with settings of their own", () => {
  it("differ from their nearest enclosing pair in a compared setting, versioning aside", () => {
    const pairs = [
      pair("p", "Projects"),
      pair("same", "Projects/Same", { versioningEnabled: true, localPath: "/elsewhere" }),
      pair("own", "Projects/Own", { conflictResolution: "manual" }),
      pair("deep", "Projects/Own/Deep", { conflictResolution: "manual" }),
      pair("off", "Projects/Off", { isActive: false, syncMode: "one_way" }),
      pair("top", "Music", { maxDeletionGuard: 0 }),
    ];
    expect(customizedSettingsPaths(pairs)).toEqual(["Projects/Own"]);
  });
});

describe("listing items and sizes", () => {
  it("builds nodes under their parent, sizes for files only", () => {
    expect(nodeFromItem({ Name: "a.txt", IsDir: false, Size: 3 }, "Docs")).toEqual({
      path: "Docs/a.txt",
      name: "a.txt",
      isDir: false,
      size: 3,
    });
    expect(nodeFromItem({ Name: "Docs", IsDir: true, Size: -1 }, "")).toEqual({ path: "Docs", name: "Docs", isDir: true });
  });

  it.each([
    [undefined, ""],
    [0, ""],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 ** 2, "1.0 MB"],
    [5.25 * 1024 ** 3, "5.3 GB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("%s bytes read %s", (size, text) => {
    expect(formatSize(size)).toBe(text);
  });
});

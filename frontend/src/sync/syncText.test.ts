import { describe, expect, it } from "vitest";
import {
  completionText,
  conflictText,
  deletionGuardText,
  nextSpeeds,
  pairLabel,
  progressPercentText,
  smoothSpeed,
  speedText,
} from "./syncText";

describe("pairLabel", () => {
  it.each([
    ["/home/u/Documents", "p1", "b1", "Documents"],
    ["C:\\Users\\u\\Photos", "p1", "b1", "Photos"],
    ["/home/u/Documents/", "p1", "b1", "/home/u/Documents/"],
    [undefined, "p1", "b1", "p1"],
    [undefined, "", "b1", "b1"],
  ])("%s, pair %j, batch %j reads %j", (localPath, pairId, batchId, label) => {
    expect(pairLabel(localPath, pairId, batchId)).toBe(label);
  });
});

describe("completionText", () => {
  it.each([
    [{ files: 5, name: "Work", fileNames: ["a.txt", "b.txt", "c.txt"], action: "uploaded" }, "Work · a.txt, b.txt +3 more — uploaded"],
    [{ files: 2, name: "Work", fileNames: ["a.txt", "b.txt"], action: "synced" }, "Work · a.txt, b.txt — synced"],
    [{ files: 1, name: null, fileNames: ["a.txt"], action: "downloaded" }, "a.txt — downloaded"],
    [{ files: 3, name: null, fileNames: ["a.txt"], action: "synced" }, "a.txt +2 more — synced"],
    [{ files: 0, name: "Work", fileNames: [], action: "synced" }, "Work — already up to date"],
    [{ files: 0, name: null, fileNames: [], action: "synced" }, "Already up to date"],
    [{ files: 1, name: "Work", fileNames: [], action: "synced" }, "Work — 1 file synced"],
    [{ files: 7, name: null, fileNames: [], action: "deleted" }, "7 files deleted"],
  ])("%o reads %j", (completion, text) => {
    expect(completionText(completion)).toBe(text);
  });
});

describe("the texts of a conflict and of a blocked sync", () => {
  it.each([
    [1, "Docs — 1 file needs resolution"],
    [4, "Docs — 4 files need resolution"],
  ])("%i conflicts", (count, text) => {
    expect(conflictText("Docs", count)).toBe(text);
  });

  it("names the pair, the deletions and where the limit is set", () => {
    const text = deletionGuardText("Docs", 120);
    expect(text).toMatch(/^Docs: this sync would delete 120 files,/);
    expect(text).toContain("nothing was changed");
    expect(text).toContain("Settings › Safety");
    expect(deletionGuardText("Docs", 1)).toContain("delete 1 file,");
  });
});

describe("progressPercentText", () => {
  it.each([
    [0, 1, "0.0"],
    [1, 10_000, "0.1"],
    [1, 1000, "0.1"],
    [4, 1000, "0.4"],
    [9, 1000, "0.9"],
    [55, 1000, "5.5"],
    [99, 1000, "9.9"],
    [100, 1000, "10"],
    [995, 1000, "100"],
    [994, 1000, "99"],
    [0, 0, "0"],
    [5, -1, "0"],
    [1500, 1000, "100"],
    [-5, 1000, "0.0"],
  ])("%i of %i reads %s", (completed, total, text) => {
    expect(progressPercentText(completed, total)).toBe(text);
  });
});

describe("speedText", () => {
  it.each([
    [0, "0 KB/s"],
    [900 / 1024, "0 KB/s"],
    [1, "1.0 KB/s"],
    [5000 / 1024, "4.9 KB/s"],
    [9.96, "10.0 KB/s"],
    [10, "10 KB/s"],
    [500, "500 KB/s"],
    [1023.4, "1023 KB/s"],
    [1024, "1.0 MB/s"],
    [5 * 1024 * 1.25, "6.3 MB/s"],
  ])("%f KB/s reads %s", (speed, text) => {
    expect(speedText(speed)).toBe(text);
  });
});

describe("speed smoothing", () => {
  it("takes the first sample as it is, then moves a third of the way", () => {
    expect(smoothSpeed(0, 102_400)).toBe(100);
    expect(smoothSpeed(100, 204_800)).toBeCloseTo(135);
    expect(smoothSpeed(100, -50)).toBeCloseTo(65);
  });

  it.each([
    ["to_remote", { upload: 135, download: 40 }],
    ["to_local", { upload: 100, download: 40 * 0.65 + 200 * 0.35 }],
    ["unknown", { upload: 135, download: 135 }],
    [undefined, { upload: 135, download: 135 }],
  ])("a report of direction %s", (direction, expected) => {
    const speeds = nextSpeeds({ upload: 100, download: 40 }, 204_800, direction);
    expect(speeds.upload).toBeCloseTo(expected.upload);
    expect(speeds.download).toBeCloseTo(expected.download);
  });
});

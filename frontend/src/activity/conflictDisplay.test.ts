import { describe, expect, it } from "vitest";
import { formatConflictSize, formatConflictTime, isTextFile, shortenHash } from "./conflictDisplay";

describe("a conflict side's figures", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [null, "\u2014"],
    [undefined, "\u2014"],
  ])("size %s reads %s", (bytes, text) => {
    expect(formatConflictSize(bytes)).toBe(text);
  });

  it.each([
    ["abc", "abc"],
    ["0123456789ab", "0123456789ab"],
    ["0123456789abc", "012345...789abc"],
    ["a".repeat(20) + "b".repeat(20), "aaaaaa...bbbbbb"],
    ["", "\u2014"],
    [null, "\u2014"],
  ])("hash %s reads %s", (hash, text) => {
    expect(shortenHash(hash)).toBe(text);
  });

  it("shows a time with short month, day, hour and minute, and a dash for none", () => {
    expect(formatConflictTime("2026-12-14T09:05:00Z", "en-GB")).toMatch(/^14 Dec(,| at)? \d\d:05$/);
    expect(formatConflictTime("", "en-GB")).toBe("\u2014");
    expect(formatConflictTime("not a time", "en-GB")).toBe("\u2014");
  });

  it.each([
    ["notes/Read.ME.md", true],
    ["data.JSON", true],
    ["a.tar.gz", false],
    ["photo.jpg", false],
    ["Makefile", false],
    ["dir.txt/file", false],
  ])("%s can be compared as text: %s", (path, text) => {
    expect(isTextFile(path)).toBe(text);
  });
});

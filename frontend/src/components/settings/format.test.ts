import { describe, expect, it } from "vitest";
import {
  debugLogExportFileName,
  formatCountdown,
  formatLogFileSize,
  formatStorageSize,
  lastPathSegment,
  sharedValue,
} from "./format";

describe("the settings screens' texts", () => {
  it.each([
    [125, "2m 5s"],
    [59, "59s"],
    [60, "1m 0s"],
    [0, "Now"],
    [-3, "Now"],
  ])("a countdown of %d s reads %s", (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text);
  });

  it.each([
    [0, "0 B"],
    [-1, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 * 1024, "10.0 MB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("a debug log of %d bytes reads %s", (bytes, text) => {
    expect(formatLogFileSize(bytes)).toBe(text);
  });

  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1536, "1.5 KB"],
    [1024 * 1024 + 1, "1 MB"],
    [1234567, "1.18 MB"],
    [2 * 1024 ** 5, "2048 TB"],
  ])("a folder of %d bytes reads %s", (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text);
  });

  it("names the debug log export after the time, with no colon or dot before the extension", () => {
    expect(debugLogExportFileName(new Date("2026-01-05T09:08:07.006Z"))).toBe(
      "tolvaren-debug-2026-01-05T09-08-07-006Z.log",
    );
  });

  it.each([
    ["/home/ann/Documents", undefined, "Documents"],
    ["C:\\Users\\ann\\Photos", undefined, "Photos"],
    ["/home/ann/", undefined, "pair-1"],
    [undefined, undefined, "pair-1"],
    ["/home/a\\b", /\//, "a\\b"],
  ])("the label of %s is the last segment, else the id", (path, separators, label) => {
    expect(lastPathSegment(path, "pair-1", separators)).toBe(label);
  });

  it.each([
    [["off", "off", "off"], "off"],
    [["off", "inapp", "off"], ""],
    [[], ""],
  ])("the shared value of %o is %s", (values, shared) => {
    expect(sharedValue(values)).toBe(shared);
  });
});

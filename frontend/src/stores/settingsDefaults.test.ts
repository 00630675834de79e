import { describe, expect, it } from "vitest";
import { DEFAULT_IGNORE_PATTERNS, DEFAULT_SETTINGS, settingsFromStored, storedText } from "./settingsDefaults";

describe("DEFAULT_SETTINGS", () => {
  it("holds the screens' defaults, including where the core assumes another value", () => {
    expect(Object.keys(DEFAULT_SETTINGS)).toHaveLength(39);
    expect(DEFAULT_SETTINGS).toMatchObject({
      pauseOnMeteredConnection: true,
      watcherDebounceSecs: 45,
      remoteCheckIntervalMs: 45000,
      customTransfers: 2,
      customCheckers: 4,
      maxActiveNotifications: 4,
      debugLogEnabled: false,
      notifyOnSyncStart: "off",
      notifyOnSyncComplete: "inapp",
      notifyOnSyncError: "both",
      performanceProfile: "Balance",
      customBufferSize: "16M",
    });
  });

  it("ignores the core's own 96 patterns, in its order, joined without blanks", () => {
    const patterns = DEFAULT_IGNORE_PATTERNS.split(",");
    expect(patterns).toHaveLength(96);
    expect(patterns.slice(0, 3)).toEqual([".DS_Store", "Thumbs.db", "Desktop.ini"]);
    expect(patterns.slice(-2)).toEqual([".quarto/**", ".history/**"]);
    expect(patterns.every((p) => p.length > 0 && p.trim() === p)).toBe(true);
    expect(new Set(patterns).size).toBe(96);
    expect(DEFAULT_SETTINGS.syncIgnorePatterns).toBe(DEFAULT_IGNORE_PATTERNS);
  });
});

describe("settingsFromStored", () => {
  it.each([
    { key: "minimizeToTray", stored: "false", shown: false },
    { key: "debugLogEnabled", stored: "true", shown: true },
    // Only the exact text turns a switch on, though the core reads any case.
    { key: "pauseOnMeteredConnection", stored: "TRUE", shown: false },
    { key: "safetyTrashEnabled", stored: "yes", shown: false },
    { key: "watcherDebounceSecs", stored: "40", shown: 40 },
    { key: "uploadLimitKBps", stored: "1.5", shown: 1.5 },
    { key: "remoteCheckIntervalMs", stored: "soon", shown: 45000 },
    { key: "maxActiveNotifications", stored: "", shown: 4 },
    { key: "notifyOnSyncError", stored: "system", shown: "system" },
    { key: "customBufferSize", stored: " 32M", shown: " 32M" },
  ])("$key stored as '$stored' shows $shown", ({ key, stored, shown }) => {
    expect(settingsFromStored({ [key]: stored })[key as keyof typeof DEFAULT_SETTINGS]).toBe(shown);
  });

  it("leaves keys the screens do not own out and every other key at its default", () => {
    const settings = settingsFromStored({ syncGlobalPaused: "true", toString: "x", language: "de" });
    expect(settings).toEqual({ ...DEFAULT_SETTINGS, language: "de" });
    expect(Object.hasOwn(settings, "syncGlobalPaused")).toBe(false);
  });

  it.each([
    [true, "true"],
    [false, "false"],
    [0, "0"],
    [45000, "45000"],
    ["both", "both"],
  ])("%o is stored as '%s'", (value, text) => {
    expect(storedText(value)).toBe(text);
  });
});

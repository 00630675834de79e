import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS } from "../../stores/settingsDefaults";
import { CUSTOM_KEYS, hasEdits, presetValues, readOnlyValue, workingValuesOf } from "./performance";

describe("the performance profiles", () => {
  it("Custom and unknown profiles store nothing beyond the profile", () => {
    expect(presetValues("Custom")).toEqual([]);
    expect(presetValues("toString")).toEqual([]);
  });

  it.each([
    ["Power Saving", [1, 2, 2, 99000, 15000, 7, 120, "8M"]],
    ["Aggressive", [4, 8, 20, 99000, 3000, 7, 120, "64M"]],
    ["Balance", [2, 4, 10, 99000, 8000, 7, 120, "16M"]],
    ["Turbo", [2, 4, 10, 99000, 8000, 7, 120, "16M"]],
  ])("%s shows its own counts and the stored intervals", (profile, shown) => {
    const settings = {
      ...DEFAULT_SETTINGS,
      performanceProfile: profile,
      remoteCheckIntervalMs: 99000,
      watcherDebounceSecs: 7,
      watchdogHealthIntervalSecs: 120,
      customTransfers: 30,
    };
    expect(CUSTOM_KEYS.map((key) => readOnlyValue(key, settings))).toEqual(shown);
  });

  it("counts an edit only where a working value differs from the store", () => {
    const working = workingValuesOf(DEFAULT_SETTINGS);
    expect(hasEdits(working, DEFAULT_SETTINGS)).toBe(false);
    expect(hasEdits({ ...working, customBufferSize: "32M" }, DEFAULT_SETTINGS)).toBe(true);
  });
});

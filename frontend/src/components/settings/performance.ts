// The transfer profiles as the Performance tab shows and writes them.
import type { Settings } from "../../stores/settingsDefaults";

export const PROFILES = ["Power Saving", "Balance", "Aggressive", "Custom"] as const;
export type Profile = (typeof PROFILES)[number];

// What a preset card stores after the profile itself, in this order.
export type PresetKey = "remoteCheckIntervalMs" | "jobPollIntervalMs" | "watcherDebounceSecs" | "watchdogHealthIntervalSecs";
export const PRESET_VALUES: Record<Exclude<Profile, "Custom">, [PresetKey, number][]> = {
  "Power Saving": [
    ["remoteCheckIntervalMs", 120000],
    ["jobPollIntervalMs", 15000],
    ["watcherDebounceSecs", 60],
    ["watchdogHealthIntervalSecs", 600],
  ],
  Balance: [
    ["remoteCheckIntervalMs", 40000],
    ["jobPollIntervalMs", 8000],
    ["watcherDebounceSecs", 40],
    ["watchdogHealthIntervalSecs", 300],
  ],
  Aggressive: [
    ["remoteCheckIntervalMs", 15000],
    ["jobPollIntervalMs", 3000],
    ["watcherDebounceSecs", 15],
    ["watchdogHealthIntervalSecs", 300],
  ],
};

export function presetValues(profile: string): [PresetKey, number][] {
  return Object.hasOwn(PRESET_VALUES, profile) ? PRESET_VALUES[profile as keyof typeof PRESET_VALUES] : [];
}

// The values the core's own transfer profiles use; any profile it does not
// know runs as Balance.
export interface ProfileValues {
  transfers: number;
  checkers: number;
  tpsLimit: number;
  jobPollIntervalMs: number;
  bufferSize: string;
}
export function profileValues(profile: string): ProfileValues {
  if (profile === "Power Saving") return { transfers: 1, checkers: 2, tpsLimit: 2, jobPollIntervalMs: 15000, bufferSize: "8M" };
  if (profile === "Aggressive") return { transfers: 4, checkers: 8, tpsLimit: 20, jobPollIntervalMs: 3000, bufferSize: "64M" };
  return { transfers: 2, checkers: 4, tpsLimit: 10, jobPollIntervalMs: 8000, bufferSize: "16M" };
}

// The keys "Apply changes" stores, in the order it stores them.
export const CUSTOM_KEYS = [
  "customTransfers",
  "customCheckers",
  "customTpsLimit",
  "remoteCheckIntervalMs",
  "jobPollIntervalMs",
  "watcherDebounceSecs",
  "watchdogHealthIntervalSecs",
  "customBufferSize",
] as const;
export type CustomKey = (typeof CUSTOM_KEYS)[number];
export type WorkingValues = Pick<Settings, CustomKey>;

export function workingValuesOf(settings: Settings): WorkingValues {
  return Object.fromEntries(CUSTOM_KEYS.map((key) => [key, settings[key]])) as WorkingValues;
}

export function hasEdits(working: WorkingValues, settings: Settings): boolean {
  return CUSTOM_KEYS.some((key) => working[key] !== settings[key]);
}

// What the read-only rows show for the stored profile.
export function readOnlyValue(key: CustomKey, settings: Settings): number | string {
  const values = profileValues(settings.performanceProfile);
  switch (key) {
    case "customTransfers":
      return values.transfers;
    case "customCheckers":
      return values.checkers;
    case "customTpsLimit":
      return values.tpsLimit;
    case "jobPollIntervalMs":
      return values.jobPollIntervalMs;
    case "customBufferSize":
      return values.bufferSize;
    default:
      return settings[key];
  }
}

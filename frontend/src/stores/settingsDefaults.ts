// What the screens show for a setting that was never stored. The core keeps
// settings as text and each of its readers has its own default; where the two
// differ (the metered pause, the custom transfer counts, the watcher's delay,
// the periodic interval), the core acts on its own until the user sets one.

export type NotificationMode = "off" | "inapp" | "system" | "both";

export const DEFAULT_IGNORE_PATTERNS = [
  ".DS_Store", "Thumbs.db", "Desktop.ini", "$RECYCLE.BIN/**", ".Spotlight-V100/**", ".Trashes/**",
  ".fseventsd/**", ".TemporaryItems/**", "._*", ".git/**", ".svn/**", ".hg/**", ".bzr/**", ".jj/**",
  ".idea/**", ".vscode/.history/**", "*.swp", "*.swo", "*~", ".env", ".env.*", ".direnv/**",
  "node_modules/**", ".pnpm-store/**", ".npm/**", ".yarn/**", ".turbo/**", ".parcel-cache/**", ".next/**",
  ".nuxt/**", ".svelte-kit/**", ".astro/**", ".cache/**", "coverage/**", ".nyc_output/**", "__pycache__/**",
  "*.py[cod]", "*.pyo", "*.pyd", ".venv/**", "venv/**", "env/**", ".tox/**", ".nox/**", ".mypy_cache/**",
  ".pytest_cache/**", ".ruff_cache/**", ".hypothesis/**", ".pyre/**", ".pytype/**", "*.egg-info/**",
  ".eggs/**", ".gradle/**", "build/**", ".classpath", ".project", ".settings/**", "target/**", "bin/**",
  "obj/**", ".dart_tool/**", ".pub-cache/**", ".serverless/**", ".aws-sam/**", ".terraform/**",
  ".terragrunt-cache/**", ".pulumi/**", ".sass-cache/**", ".eslintcache", ".stylelintcache", ".tmp/**",
  "tmp/**", "temp/**", "*.tmp", "*.temp", "*.log", "*.pid", "*.lock", "*.seed", "*.orig", "*.bak", "*.rej",
  "*.o", "*.obj", "*.so", "*.dylib", "*.dll", "*.exe", "*.class", "*.jar", "*.war", "*.ear",
  ".ipynb_checkpoints/**", ".Rproj.user/**", ".quarto/**", ".history/**",
].join(",");

export const DEFAULT_SETTINGS = {
  launchAtStartup: true,
  minimizeToTray: true,
  autoCheckForUpdates: true,
  autoSyncOnStartup: true,
  language: "en",
  defaultSyncMode: "bidirectional",
  defaultDeletionPolicy: "archive",
  defaultChangeDetection: "safe",
  globalMaxDeletionGuard: 50,
  safetyTrashEnabled: true,
  trashRetentionDays: 30,
  requireDryRunPreview: true,
  autoConfirmThreshold: 0,
  uploadLimitKBps: 0,
  downloadLimitKBps: 0,
  pauseOnMeteredConnection: true,
  debugLogEnabled: false,
  logRetentionMB: 50,
  logLevel: "info",
  rcloneMemoryLimitMB: 512,
  performanceProfile: "Balance",
  batterySaverEnabled: true,
  customTransfers: 2,
  customCheckers: 4,
  customTpsLimit: 10,
  customBufferSize: "16M",
  remoteCheckIntervalMs: 45000,
  jobPollIntervalMs: 8000,
  watcherDebounceSecs: 45,
  watchdogHealthIntervalSecs: 300,
  hashAlgorithm: "blake3",
  syncIgnoreEnabled: true,
  syncIgnorePatterns: DEFAULT_IGNORE_PATTERNS,
  notifyOnSyncStart: "off" as NotificationMode,
  notifyOnSyncComplete: "inapp" as NotificationMode,
  notifyOnSyncError: "both" as NotificationMode,
  notifyOnConflict: "both" as NotificationMode,
  notifyOnRecovery: "inapp" as NotificationMode,
  maxActiveNotifications: 4,
};

export type Settings = typeof DEFAULT_SETTINGS;
export type SettingKey = keyof Settings;

// The stored text of every key the table knows, typed by its default: a
// switch is on only for exactly "true", a number is read as decimal (a text
// that is no number keeps the default), anything else is taken as it is.
// Keys the table does not hold are not settings of the screens and are left.
export function settingsFromStored(stored: Record<string, unknown>): Settings {
  const settings: Record<string, unknown> = { ...DEFAULT_SETTINGS };
  for (const [key, value] of Object.entries(stored)) {
    if (!Object.hasOwn(DEFAULT_SETTINGS, key) || typeof value !== "string") continue;
    const fallback = DEFAULT_SETTINGS[key as SettingKey];
    if (typeof fallback === "boolean") settings[key] = value === "true";
    else if (typeof fallback === "number") {
      const number = value.trim() === "" ? Number.NaN : Number(value);
      if (Number.isFinite(number)) settings[key] = number;
    } else settings[key] = value;
  }
  return settings as Settings;
}

// The text `settings_update` stores for a value.
export function storedText(value: Settings[SettingKey]): string {
  return typeof value === "string" ? value : String(value);
}

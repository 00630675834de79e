import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const subscribe = vi.fn();
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe }) }));

const { useSettingsStore } = await import("./settings");
const { createListenerGroup } = await import("../core/events");
const { DEFAULT_SETTINGS } = await import("./settingsDefaults");

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("the settings store", () => {
  it("loads the stored texts and the pause the core restored", async () => {
    invoke.mockResolvedValue({ watcherDebounceSecs: "40", debugLogEnabled: "true", syncGlobalPaused: "true" });
    const store = useSettingsStore();
    await store.loadSettings();
    expect(invoke).toHaveBeenCalledWith("settings_get_all", {});
    expect(store.settings.watcherDebounceSecs).toBe(40);
    expect(store.settings.debugLogEnabled).toBe(true);
    expect(store.syncGlobalPaused).toBe(true);
  });

  it.each([[{ syncGlobalPaused: "false" }], [{ syncGlobalPaused: "TRUE" }], [{}]])(
    "a core that is not paused is shown running (%o)",
    async (stored) => {
      invoke.mockResolvedValue(stored);
      const store = useSettingsStore();
      await store.loadSettings();
      expect(store.syncGlobalPaused).toBe(false);
    },
  );

  it("a failed load keeps the defaults and only warns", async () => {
    invoke.mockRejectedValue("database is locked");
    const store = useSettingsStore();
    await store.loadSettings();
    expect(store.settings).toEqual(DEFAULT_SETTINGS);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/loadSettings failed, using defaults$/), {
      error: "database is locked",
    });
  });

  it("an update shows at once, is stored as text and stays shown when storing fails", async () => {
    const store = useSettingsStore();
    invoke.mockRejectedValue("disk full");
    const update = store.updateSetting("maxActiveNotifications", 7);
    expect(store.settings.maxActiveNotifications).toBe(7);
    await update;
    expect(invoke).toHaveBeenCalledWith("settings_update", { key: "maxActiveNotifications", value: "7" });
    expect(store.settings.maxActiveNotifications).toBe(7);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/updateSetting failed$/), {
      key: "maxActiveNotifications",
      error: "disk full",
    });
  });

  it("stores quick updates one after another, each once the one before it was answered", async () => {
    const answers: Array<() => void> = [];
    invoke.mockImplementation(() => new Promise<void>((resolve) => answers.push(() => resolve())));
    const store = useSettingsStore();
    const first = store.updateSetting("uploadLimitKBps", 128);
    const second = store.updateSetting("uploadLimitKBps", 256);
    const reset = store.resetAllSettings();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(1));
    await Promise.resolve();
    expect(store.settings.uploadLimitKBps).toBe(256);
    expect(invoke).toHaveBeenCalledTimes(1);
    answers[0]();
    await first;
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(2));
    expect(invoke.mock.calls[1]).toEqual(["settings_update", { key: "uploadLimitKBps", value: "256" }]);
    answers[1]();
    await second;
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("settings_reset_all", {}));
    expect(invoke).toHaveBeenCalledTimes(3);
    answers[2]();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(4));
    answers[3]();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(5));
    answers[4]();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(6));
    answers[5]();
    await reset;
    expect(store.settings.uploadLimitKBps).toBe(DEFAULT_SETTINGS.uploadLimitKBps);
  });

  // A reset must not register the program at login for a user who had it
  // off: it stores what the autostart entry says, or what the page showed
  // when the system cannot tell.
  it.each([
    [true, true, "true"],
    [false, true, "false"],
    ["no answer", false, "false"],
    ["no answer", true, "true"],
  ])("a reset with the autostart entry %s (shown %s) stores launch at login %s and the debug log off", async (entry, shown, stored) => {
    invoke.mockImplementation(async (command: string) => {
      if (command !== "autostart_get_enabled") return null;
      if (entry === "no answer") throw "no session bus";
      return entry;
    });
    const store = useSettingsStore();
    store.settings.watcherDebounceSecs = 10;
    store.settings.launchAtStartup = shown;
    await store.resetAllSettings();
    expect(invoke.mock.calls).toEqual([
      ["settings_reset_all", {}],
      ["autostart_get_enabled", {}],
      ["settings_update", { key: "launchAtStartup", value: stored }],
      ["settings_update", { key: "debugLogEnabled", value: "false" }],
    ]);
    expect(store.settings).toEqual({ ...DEFAULT_SETTINGS, launchAtStartup: stored === "true" });
  });

  it("a reset stops at its first failed step and tells the caller", async () => {
    invoke.mockImplementation(async (command: string, args: { key?: string }) => {
      if (command === "autostart_get_enabled") return true;
      if (args.key === "launchAtStartup") throw "refused";
      return null;
    });
    const store = useSettingsStore();
    store.settings.watcherDebounceSecs = 10;
    await expect(store.resetAllSettings()).rejects.toBe("refused");
    expect(invoke).toHaveBeenCalledTimes(3);
    expect(store.settings.watcherDebounceSecs).toBe(10);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/resetAllSettings failed$/), {
      error: "refused",
    });
  });

  it("follows launch at login when another writer (the tray) switches it", async () => {
    let deliver: (payload: unknown) => void = () => undefined;
    subscribe.mockImplementation(async (event: string, handler: (payload: unknown) => void) => {
      expect(event).toBe("settings:changed");
      deliver = handler;
      return async () => undefined;
    });
    const store = useSettingsStore();
    await store.followLaunchAtStartup(createListenerGroup("test"));
    deliver({ key: "launchAtStartup", value: "false" });
    expect(store.settings.launchAtStartup).toBe(false);
    deliver({ key: "minimizeToTray", value: "false" });
    deliver({});
    expect(store.settings.minimizeToTray).toBe(true);
    deliver({ key: "launchAtStartup", value: "true" });
    expect(store.settings.launchAtStartup).toBe(true);
  });
});

import { defineStore } from "pinia";
import { ref } from "vue";
import type { ListenerGroup } from "../core/events";
import { errorText, invokeCommand, invokeDirect } from "../core/invoke";
import { setDebugLogSource, uiLog } from "../core/log";
import { DEFAULT_SETTINGS, settingsFromStored, storedText, type SettingKey, type Settings } from "./settingsDefaults";

const SOURCE = "settings";

export const useSettingsStore = defineStore("settings", () => {
  const settings = ref<Settings>({ ...DEFAULT_SETTINGS });
  // The pause the core restored at its start. Not a screen setting: the
  // status bar shows it, so a paused core never looks as if it were syncing.
  const syncGlobalPaused = ref(false);

  setDebugLogSource(() => settings.value.debugLogEnabled);

  // Writes reach the core one after another, in the order they were made: a
  // transport that answers them out of order (the browser's several
  // connections) would otherwise let a slider's next-to-last step land after
  // its last one, and the stored value would not be the one shown.
  let lastWrite: Promise<unknown> = Promise.resolve();
  function inTurn<T>(write: () => Promise<T>): Promise<T> {
    const next = lastWrite.then(write, write);
    lastWrite = next.catch(() => undefined);
    return next;
  }

  async function loadSettings(): Promise<void> {
    try {
      const stored = await invokeCommand<Record<string, unknown> | null>("settings_get_all", {}, SOURCE);
      settings.value = settingsFromStored(stored ?? {});
      syncGlobalPaused.value = stored?.syncGlobalPaused === "true";
    } catch (error) {
      uiLog.warn(SOURCE, "loadSettings failed, using defaults", { error: errorText(error) });
    }
  }

  // Shown at once; a failed store keeps the new value shown until the page
  // is loaded again, when the stored one returns.
  async function updateSetting<K extends SettingKey>(key: K, value: Settings[K]): Promise<void> {
    settings.value = { ...settings.value, [key]: value };
    try {
      await inTurn(() => invokeCommand("settings_update", { key, value: storedText(value) }, SOURCE));
    } catch (error) {
      uiLog.error(SOURCE, "updateSetting failed", { key, error: errorText(error) });
    }
  }

  // After a reset the table holds only what the core needs stored to act as
  // the screens show: launch at login as the system has it (a reset must not
  // start the program at login for a user who had turned that off), the
  // debug log off.
  async function resetAllSettings(): Promise<void> {
    try {
      await inTurn(async () => {
        await invokeCommand("settings_reset_all", {}, SOURCE);
        const launchAtStartup = await launchAtStartupNow();
        await invokeCommand("settings_update", { key: "launchAtStartup", value: storedText(launchAtStartup) }, SOURCE);
        await invokeCommand("settings_update", { key: "debugLogEnabled", value: "false" }, SOURCE);
        settings.value = { ...DEFAULT_SETTINGS, launchAtStartup };
      });
    } catch (error) {
      uiLog.error(SOURCE, "resetAllSettings failed", { error: errorText(error) });
      throw error;
    }
  }

  // Whether the autostart entry is there; when the system cannot say, what
  // the page showed, so the reset leaves the entry as the user last saw it.
  async function launchAtStartupNow(): Promise<boolean> {
    try {
      return (await invokeDirect<boolean>("autostart_get_enabled")) === true;
    } catch {
      return settings.value.launchAtStartup;
    }
  }

  // Shows the system's launch-at-login state without storing it.
  function showLaunchAtStartup(enabled: boolean): void {
    settings.value = { ...settings.value, launchAtStartup: enabled };
  }

  // Launch at login is also switched from the tray menu; the page follows it,
  // so the General tab never shows a stale state.
  async function followLaunchAtStartup(group: ListenerGroup): Promise<void> {
    await group.add<{ key?: string; value?: string } | null>("settings:changed", (change) => {
      if (change?.key === "launchAtStartup") showLaunchAtStartup(change.value === "true");
    });
  }

  return {
    settings,
    syncGlobalPaused,
    loadSettings,
    updateSetting,
    resetAllSettings,
    showLaunchAtStartup,
    followLaunchAtStartup,
  };
});

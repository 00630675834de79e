import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { APP_VERSION, UPDATE_CHECK_INTERVAL_MS } from "../core/constants";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";

const SOURCE = "update";

export interface UpdateAsset {
  platform: string;
  format: string;
  url: string;
  sha256: string;
  [field: string]: unknown;
}

// `update_check`'s answer; the page reads only some of its fields.
export interface UpdateCheckResult {
  apiVersion?: number | string | null;
  platform?: string | null;
  currentVersion?: string | null;
  format?: string | null;
  updateAvailable?: boolean | null;
  latestVersion?: string | null;
  releaseNotes?: string | null;
  assets?: UpdateAsset[] | null;
  selectedAsset?: UpdateAsset | null;
}

export type UpdateCheckSource = "manual" | "startup" | "background";

export const useUpdateStore = defineStore("update", () => {
  const updateInfo = ref<UpdateCheckResult | null>(null);
  const isChecking = ref(false);
  const lastCheckedAt = ref<number | null>(null);
  const lastError = ref<string | null>(null);
  const automaticChecksEnabled = ref(false);
  let timer: ReturnType<typeof setInterval> | undefined;

  const hasUpdate = computed(() => updateInfo.value?.updateAvailable === true);
  const selectedAsset = computed(() => updateInfo.value?.selectedAsset ?? null);
  const currentVersion = computed(() => updateInfo.value?.currentVersion || APP_VERSION);

  function stopAutomaticChecks() {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  }

  // Once an update is known there is nothing more to look for until the
  // user has installed it, so the timer runs only until then.
  function startTimerIfNeeded() {
    stopAutomaticChecks();
    if (automaticChecksEnabled.value && !hasUpdate.value) {
      timer = setInterval(() => void checkForUpdates("background"), UPDATE_CHECK_INTERVAL_MS);
    }
  }

  async function checkForUpdates(source: UpdateCheckSource = "manual"): Promise<UpdateCheckResult | null> {
    if (isChecking.value) return updateInfo.value;
    isChecking.value = true;
    if (source === "manual") lastError.value = null;
    try {
      const answer = await invokeCommand<UpdateCheckResult>("update_check", {}, SOURCE);
      updateInfo.value = answer;
      lastCheckedAt.value = Date.now();
      lastError.value = null;
      if (hasUpdate.value) stopAutomaticChecks();
      else if (automaticChecksEnabled.value) startTimerIfNeeded();
      return answer;
    } catch (error) {
      const message = errorText(error);
      lastError.value = message;
      // A manual check shows its failure on the General tab; the others only
      // leave a line, since nobody asked for them.
      if (source !== "manual") uiLog.warn(SOURCE, "Background update check failed", { source, message });
      return null;
    } finally {
      isChecking.value = false;
    }
  }

  function setAutomaticChecksEnabled(enabled: boolean) {
    automaticChecksEnabled.value = enabled;
    startTimerIfNeeded();
  }

  // The core downloads, checks and opens the installer; a download longer
  // than the wrapper's limit fails here while the core carries on.
  async function downloadLatestVersion(): Promise<boolean> {
    const asset = selectedAsset.value;
    if (!asset) return false;
    try {
      await invokeCommand(
        "update_download_and_open",
        { asset, latestVersion: updateInfo.value?.latestVersion ?? null },
        SOURCE,
      );
    } catch (error) {
      uiLog.error(SOURCE, "downloadLatestVersion failed", { error: errorText(error) });
      throw error;
    }
    return true;
  }

  return {
    updateInfo,
    isChecking,
    lastCheckedAt,
    lastError,
    automaticChecksEnabled,
    hasUpdate,
    selectedAsset,
    currentVersion,
    checkForUpdates,
    setAutomaticChecksEnabled,
    stopAutomaticChecks,
    downloadLatestVersion,
  };
});

import { defineStore } from "pinia";
import { ref } from "vue";
import { newId } from "../core/ids";
import { useSettingsStore } from "./settings";
import { addToast, removeToast, toastLimit, type NewToast, type Toast } from "./toasts";

export type SettingsTab = string;
export type ModalId = "add-account";

export const useUiStore = defineStore("ui", () => {
  const settingsOpen = ref(false);
  const settingsTab = ref<SettingsTab>("general");
  const activeModal = ref<ModalId | null>(null);
  const isActivityPanelOpen = ref(false);
  const toasts = ref<Toast[]>([]);
  const overflowCount = ref(0);
  const requestedActivityTab = ref<string | null>(null);
  const activityTabRequestNonce = ref(0);

  function openSettings(tab: SettingsTab = "general") {
    settingsTab.value = tab;
    settingsOpen.value = true;
  }
  function closeSettings() {
    settingsOpen.value = false;
  }
  function openModal(id: ModalId) {
    activeModal.value = id;
  }
  function closeModal() {
    activeModal.value = null;
  }
  function openActivityPanel() {
    isActivityPanelOpen.value = true;
  }
  function toggleActivityPanel() {
    isActivityPanelOpen.value = !isActivityPanelOpen.value;
  }
  function showActivityTab(tab: string) {
    requestedActivityTab.value = tab;
    activityTabRequestNonce.value += 1;
  }
  function consumeActivityTabRequest() {
    requestedActivityTab.value = null;
  }

  function currentLimit(): number {
    try {
      return toastLimit(useSettingsStore().settings.maxActiveNotifications);
    } catch {
      return toastLimit(undefined);
    }
  }

  function showToast(toast: NewToast) {
    const next = addToast({ toasts: toasts.value, overflowCount: overflowCount.value }, toast, currentLimit(), newId);
    toasts.value = next.toasts;
    overflowCount.value = next.overflowCount;
  }
  function dismissToast(id: string) {
    const next = removeToast({ toasts: toasts.value, overflowCount: overflowCount.value }, id);
    toasts.value = next.toasts;
    overflowCount.value = next.overflowCount;
  }

  return {
    settingsOpen,
    settingsTab,
    activeModal,
    isActivityPanelOpen,
    toasts,
    overflowCount,
    requestedActivityTab,
    activityTabRequestNonce,
    openSettings,
    closeSettings,
    openModal,
    closeModal,
    openActivityPanel,
    toggleActivityPanel,
    showActivityTab,
    consumeActivityTabRequest,
    showToast,
    dismissToast,
  };
});

// How the page tells the user about a sync: a toast, a system notification,
// both or neither, as the user's notification setting for that occasion says.

import type { NotificationMode } from "../stores/settingsDefaults";
import type { ToastLevel } from "../stores/toasts";
import { useUiStore } from "../stores/ui";
import { errorText } from "./invoke";
import { uiLog } from "./log";

const SOURCE = "notify";

export interface NotificationOptions {
  // Milliseconds; 0 keeps the toast until it is closed.
  duration?: number;
}

// On Linux the core sends the desktop notification of every sync outcome
// itself, so the page's system channel would show each one twice.
function coreNotifiesDesktop(): boolean {
  return typeof navigator !== "undefined" && /Linux/i.test(navigator.userAgent);
}

async function sendSystemNotification(title: string, body: string): Promise<void> {
  if (typeof Notification === "undefined") return;
  try {
    let permission = Notification.permission;
    if (permission === "default") permission = await Notification.requestPermission();
    if (permission !== "granted") {
      uiLog.info(SOURCE, "System notification permission denied");
      return;
    }
    new Notification(title, { body });
  } catch (error) {
    uiLog.info(SOURCE, "sendNotification failed", { error: errorText(error) });
  }
}

export function deliverNotification(
  mode: NotificationMode | string,
  level: ToastLevel,
  title: string,
  detail?: string,
  options: NotificationOptions = {},
): void {
  if (mode === "inapp" || mode === "both") {
    try {
      useUiStore().showToast({ level, title, detail, ...(options.duration === undefined ? {} : { duration: options.duration }) });
    } catch (error) {
      uiLog.warn(SOURCE, "showToast failed", { error: errorText(error) });
    }
  }
  if ((mode === "system" || mode === "both") && !coreNotifiesDesktop()) {
    void sendSystemNotification(title, detail ?? "");
  }
}

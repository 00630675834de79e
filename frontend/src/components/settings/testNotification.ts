// The test notification of the Notifications tab: both channels at once.
import { errorText, invokeDirect } from "../../core/invoke";
import { uiLog } from "../../core/log";
import { useUiStore } from "../../stores/ui";

const TITLE = "Notifications are working";
const DETAIL = "In-app and system notifications are set up correctly.";

export async function sendTestNotification(): Promise<void> {
  useUiStore().showToast({ level: "info", title: TITLE, detail: DETAIL });
  try {
    await invokeDirect("notify_send_linux", { title: TITLE, body: DETAIL });
  } catch (error) {
    uiLog.info("notify", "sendNotification failed", { error: errorText(error) });
  }
}

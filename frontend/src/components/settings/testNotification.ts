// The test notification of the Notifications tab: both channels at once. On
// Linux the page's own system channel stays quiet (the core notifies the
// desktop of syncs), so the test asks the core for its desktop notification.
import { errorText, invokeDirect } from "../../core/invoke";
import { uiLog } from "../../core/log";
import { deliverNotification } from "../../core/notify";

const TITLE = "Notifications are working";
const DETAIL = "In-app and system notifications are set up correctly.";

export async function sendTestNotification(): Promise<void> {
  deliverNotification("both", "info", TITLE, DETAIL);
  if (!/Linux/i.test(navigator.userAgent)) return;
  try {
    await invokeDirect("notify_send_linux", { title: TITLE, body: DETAIL });
  } catch (error) {
    uiLog.info("notify", "sendNotification failed", { error: errorText(error) });
  }
}

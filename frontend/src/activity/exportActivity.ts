// Exporting the whole activity log: the user picks the file, then the page
// reads every entry, formats it and has the core write it there.
import { showSaveDialog } from "../core/dialogs";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";
import { useActivityStore } from "../stores/activity";
import { useUiStore } from "../stores/ui";
import { activityExportFileName, formatActivity, type ActivityExportFormat } from "./export";

const SOURCE = "activity-export";

// Resolves once the export ended, written, cancelled or failed; a failure is
// told to the user here, so callers only keep their busy mark.
export async function exportActivity(format: ActivityExportFormat): Promise<void> {
  const label = format.toUpperCase();
  const ui = useUiStore();
  try {
    const path = await showSaveDialog(
      {
        title: `Export activity as ${label}`,
        defaultPath: activityExportFileName(format),
        filters: [{ name: label, extensions: [format] }],
      },
      SOURCE,
    );
    if (!path) return;
    const events = await useActivityStore().fetchAllEvents();
    const content = formatActivity(format, events, new Date());
    await invokeCommand("logs_export", { path, content }, SOURCE);
    ui.showToast({ level: "info", title: "Activity exported", detail: `${events.length} events exported as ${label}.` });
  } catch (error) {
    uiLog.error(SOURCE, "Export activity failed", { format, error: errorText(error) });
    ui.showToast({ level: "error", title: "Export failed", detail: "Could not export activity. Please try again." });
  }
}

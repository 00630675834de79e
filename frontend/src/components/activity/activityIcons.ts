import type { ActivityIconKey } from "../../activity/describe";
import type { IconName } from "../shared/TolIcon.vue";

// The glyph of each kind of entry the view model tells apart.
export const ACTIVITY_ICONS: Record<ActivityIconKey, IconName> = {
  warning: "alert-outline",
  error: "alert-circle-outline",
  upload: "upload",
  download: "download",
  delete: "delete-outline",
  create: "plus-circle-outline",
  rename: "rename-box",
  move: "file-move-outline",
  update: "pencil-outline",
  settings: "cog",
  sync: "sync",
  file: "file-document-outline",
};

import { version as packageVersion } from "../../package.json";

// Timing constants of the page, in milliseconds unless the name says otherwise.
export const SMOOTH_SPEED_ALPHA = 0.35;
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
export const RELATIVE_TIME_UPDATE_INTERVAL_MS = 60_000;
export const ACTIVITY_REFRESH_DEBOUNCE_MS = 250;
export const ACTIVITY_TOOLTIP_DELAY_MS = 2000;
export const FOLDER_TREE_IGNORE_REBUILD_DELAY_MS = 300;
export const ADD_ACCOUNT_MODAL_RESET_DELAY_MS = 250;
export const CLI_COPY_COMMAND_DELAY_MS = 1500;
export const CLI_INSTALL_SUCCESS_MESSAGE_DELAY_MS = 5000;

export const DEFAULT_INVOKE_TIMEOUT_MS = 30_000;
export const DEFAULT_TOAST_DURATION_MS = 5000;
export const SUMMARY_TOAST_DURATION_MS = 8000;
export const DEFAULT_MAX_ACTIVE_TOASTS = 5;

// The version the title bar shows: the program's own, which the build of the
// program hands over; a build of the page alone shows package.json's.
export const APP_VERSION: string = import.meta.env.VITE_TOLVAREN_VERSION || packageVersion;

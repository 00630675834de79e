// The desktop's file dialogs, as the shell's built-ins "dialog.save" and
// "dialog.open". They wait for the user as long as the user takes, so the
// command wrapper's time limit is off.
import { invokeCommand } from "./invoke";

// One entry of the dialog's list of file types: extensions without the dot.
export interface FileDialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileDialogFilter[];
}

export interface OpenDialogOptions extends SaveDialogOptions {
  directory?: boolean;
  multiple?: boolean;
}

// The chosen path, or null when the user cancelled.
export function showSaveDialog(options: SaveDialogOptions, source = "dialog"): Promise<string | null> {
  return invokeCommand<string | null>("dialog.save", { ...options }, source, { timeoutMs: 0 });
}

// The chosen path (an array of them with `multiple`), or null when cancelled.
export function showOpenDialog(options: OpenDialogOptions, source = "dialog"): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>("dialog.open", { ...options }, source, { timeoutMs: 0 });
}

// The shell's own operations the Explorer uses: the desktop's opener and its
// folder picker. They travel as page messages like commands do, without the
// command wrapper's limit: a picker stays open as long as the user likes.
import { invokeDirect } from "../core/invoke";

export function openUrl(url: string): Promise<unknown> {
  return invokeDirect("opener.open_url", { url });
}

export function revealItem(path: string): Promise<unknown> {
  return invokeDirect("opener.reveal_item_in_dir", { path });
}

export function openPath(path: string): Promise<unknown> {
  return invokeDirect("opener.open_path", { path });
}

// One folder, or null when the user cancelled.
export async function pickFolder(title: string, defaultPath?: string): Promise<string | null> {
  const args: Record<string, unknown> = { title, directory: true, multiple: false };
  if (defaultPath) args.defaultPath = defaultPath;
  const answer = await invokeDirect<string | string[] | null>("dialog.open", args);
  if (Array.isArray(answer)) return answer[0] ?? null;
  return answer ?? null;
}

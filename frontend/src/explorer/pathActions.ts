// Where a row's path lives outside the page: the provider's web page for the
// remote side, the folder of a pair on this device for the local side.
import { cloudPathOf, isAtOrBelow, joinLocalPath, relativeTo, trimSlashes, type PathPair } from "./pairPaths";

export interface RemoteItem {
  id: string;
  isDir: boolean;
}

// Finds an item's id at the provider, or null; only Google Drive needs one.
export type ResolveItem = (cloudPath: string) => Promise<RemoteItem | null>;

const encodeComponents = (path: string) => path.split("/").map(encodeURIComponent).join("/");

// The addresses open the provider's own web pages; a failure of `resolve`
// rejects, and the caller tells the user.
export async function remotePageFor(provider: string, cloudPath: string, resolve: ResolveItem): Promise<string> {
  const path = trimSlashes(cloudPath);
  const query = encodeURIComponent(path);
  switch (provider) {
    case "drive": {
      const item = path ? await resolve(path) : null;
      if (!item) return "https://drive.google.com/drive/my-drive";
      const id = encodeURIComponent(item.id);
      return item.isDir ? `https://drive.google.com/drive/folders/${id}` : `https://drive.google.com/file/d/${id}/view`;
    }
    case "onedrive":
      return path ? `https://onedrive.live.com/?qt=search&q=${query}` : "https://onedrive.live.com/";
    case "protondrive":
      return path ? `https://drive.proton.me/u/0/search#q=${query}` : "https://drive.proton.me/";
    case "box":
      return path ? `https://app.box.com/search?query=${query}` : "https://app.box.com/";
    case "mega":
      return path ? `https://mega.nz/fm/search/${query}` : "https://mega.nz/fm";
    case "dropbox":
      return path ? `https://www.dropbox.com/home/${encodeComponents(path)}` : "https://www.dropbox.com/home";
    case "yandex":
      return path ? `https://disk.yandex.com/client/disk/${encodeComponents(path)}` : "https://disk.yandex.com/client/disk";
    case "pcloud":
      return path
        ? `https://my.pcloud.com/#page=filemanager&path=${encodeURIComponent(`/${path}`)}`
        : "https://my.pcloud.com/";
    case "s3": {
      if (!path) return "https://s3.console.aws.amazon.com/s3/home";
      const [bucket, ...rest] = path.split("/");
      const page = `https://s3.console.aws.amazon.com/s3/buckets/${encodeURIComponent(bucket)}`;
      return rest.length === 0 ? page : `${page}?prefix=${encodeURIComponent(`${rest.join("/")}/`)}`;
    }
    case "b2":
      return "https://secure.backblaze.com/b2_buckets.htm";
    case "azureblob":
      return "https://portal.azure.com/";
    case "cloudflare-r2":
      return "https://dash.cloudflare.com/";
    case "wasabi":
      return "https://console.wasabisys.com/";
    case "sftp":
      return "https://rclone.org/sftp/";
    default:
      return "https://rclone.org/";
  }
}

// The local copy of a cloud path: the folder of the deepest active pair that
// holds it, joined with the rest of the path. None when no pair holds it.
export function localPathFor(activePairs: readonly PathPair[], cloudPath: string): string | null {
  const path = trimSlashes(cloudPath);
  const byDepth = [...activePairs].sort(
    (a, b) => trimSlashes(cloudPathOf(b.remotePath)).length - trimSlashes(cloudPathOf(a.remotePath)).length,
  );
  for (const pair of byDepth) {
    const root = trimSlashes(cloudPathOf(pair.remotePath));
    if (isAtOrBelow(path, root)) return joinLocalPath(pair.localPath, relativeTo(path, root));
  }
  return null;
}

// The text before the last separator, or null when there is none before it.
export function parentFolderOf(localPath: string): string | null {
  const cut = Math.max(localPath.lastIndexOf("/"), localPath.lastIndexOf("\\"));
  return cut > 0 ? localPath.slice(0, cut) : null;
}

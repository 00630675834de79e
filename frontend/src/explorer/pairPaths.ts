// How the tree reads a pair's remote path, and the path arithmetic of cloud
// paths (relative to the remote's root, "/" between names, no leading "/")
// and of local folders (the user's own spelling, "/" or "\").

export interface PathPair {
  remotePath: string;
  localPath: string;
  isActive: boolean;
}

// Everything after the first colon; a remote path without one is all path.
export function cloudPathOf(remotePath: string): string {
  const colon = remotePath.indexOf(":");
  return colon < 0 ? remotePath : remotePath.slice(colon + 1);
}

// Leading and trailing "/" dropped, so "Documents/" and "/Documents" name
// the folder a listing calls Documents.
export function trimSlashes(path: string): string {
  return path.replace(/^\/+|\/+$/g, "");
}

// `path` lies strictly below `ancestor`; every path lies below the root "".
export function isBelow(path: string, ancestor: string): boolean {
  if (ancestor === "") return path !== "";
  return path.startsWith(`${ancestor}/`);
}

export function isAtOrBelow(path: string, ancestor: string): boolean {
  return path === ancestor || isBelow(path, ancestor);
}

// The part of `path` below `ancestor` ("" for the ancestor itself).
export function relativeTo(path: string, ancestor: string): string {
  if (path === ancestor) return "";
  return ancestor === "" ? path : path.slice(ancestor.length + 1);
}

// The active pair with the longest cloud path strictly above `path`.
export function nearestEnclosingPair<P extends PathPair>(pairs: readonly P[], path: string): P | undefined {
  let best: P | undefined;
  for (const pair of pairs) {
    if (!pair.isActive) continue;
    const cloud = cloudPathOf(pair.remotePath);
    if (!isBelow(path, cloud)) continue;
    if (!best || cloud.length > cloudPathOf(best.remotePath).length) best = pair;
  }
  return best;
}

// A local folder joined with a relative cloud path, in the folder's own
// separator: a Windows-style folder keeps its backslashes.
export function joinLocalPath(folder: string, relative: string): string {
  if (relative === "") return folder;
  const separator = folder.includes("\\") ? "\\" : "/";
  const base = folder.replace(/[\\/]+$/, "");
  return `${base}${separator}${relative.split("/").join(separator)}`;
}

// What each row of the Explorer shows and what a click on its box asks for,
// computed from the account's pairs and the paths the user has just unticked.
// Nothing here is stored: a changed pair redraws the rows it touches.
import type { SyncPair } from "../stores/syncPairs";
import type { IgnoreMatcher } from "./ignoreMatcher";
import { cloudPathOf, isAtOrBelow, isBelow, nearestEnclosingPair } from "./pairPaths";

export type BoxValue = boolean | "indeterminate";

export interface FolderNode {
  path: string;
  name: string;
  isDir: boolean;
  size?: number;
}

// One entry of a listing, in rclone's own keys.
export interface ListItem {
  Name: string;
  IsDir: boolean;
  Size?: number;
}

export function nodeFromItem(item: ListItem, parentPath: string): FolderNode {
  const node: FolderNode = {
    path: parentPath === "" ? item.Name : `${parentPath}/${item.Name}`,
    name: item.Name,
    isDir: item.IsDir,
  };
  if (!item.IsDir) node.size = item.Size;
  return node;
}

export interface TreeSets {
  syncedPaths: readonly string[];
  excludedPaths: readonly string[];
}

// The settings a nested pair is compared on; versioning is left out.
const COMPARED_SETTINGS = [
  "syncMode",
  "deletionPolicy",
  "changeDetection",
  "maxDeletionGuard",
  "conflictResolution",
] as const;

export function treeSets(pairs: readonly SyncPair[], localExclusions: Iterable<string>): TreeSets {
  const synced = pairs.filter((pair) => pair.isActive).map((pair) => cloudPathOf(pair.remotePath));
  const inactive = pairs.filter((pair) => !pair.isActive).map((pair) => cloudPathOf(pair.remotePath));
  return { syncedPaths: synced, excludedPaths: [...new Set([...inactive, ...localExclusions])] };
}

// Active pairs inside another whose own settings differ from the nearest
// enclosing one's: their rows offer "Custom Sync Settings".
export function customizedSettingsPaths(pairs: readonly SyncPair[]): string[] {
  const paths: string[] = [];
  for (const pair of pairs) {
    if (!pair.isActive) continue;
    const path = cloudPathOf(pair.remotePath);
    const parent = nearestEnclosingPair(pairs, path);
    if (parent && COMPARED_SETTINGS.some((field) => pair[field] !== parent[field])) paths.push(path);
  }
  return paths;
}

export function isExcluded(path: string, sets: TreeSets): boolean {
  return sets.excludedPaths.some((excluded) => isAtOrBelow(path, excluded));
}

export function isSynced(path: string, sets: TreeSets): boolean {
  return sets.syncedPaths.some((synced) => isAtOrBelow(path, synced)) && !isExcluded(path, sets);
}

// Everything inside an ignored folder is ignored too.
export function isIgnored(path: string, matcher: IgnoreMatcher): boolean {
  if (!matcher.enabled) return false;
  const names = path.split("/");
  for (let count = 1; count <= names.length; count += 1) {
    if (matcher.matches(names.slice(0, count).join("/"))) return true;
  }
  return false;
}

// `children` only for a folder that was listed.
export function boxValue(
  node: FolderNode,
  sets: TreeSets,
  ignored: boolean,
  children?: readonly FolderNode[],
): BoxValue {
  if (ignored) return false;
  const synced = isSynced(node.path, sets);
  if (node.isDir) {
    const below = (paths: readonly string[]) => paths.some((path) => isBelow(path, node.path));
    if ((synced && below(sets.excludedPaths)) || (!synced && below(sets.syncedPaths))) return "indeterminate";
    if (children && children.length > 0) {
      const syncedChildren = children.filter((child) => isSynced(child.path, sets)).length;
      if (syncedChildren === children.length) return true;
      if (syncedChildren > 0) return "indeterminate";
    }
  }
  return synced;
}

export interface ToggleRequest {
  path: string;
  nextChecked: boolean;
  explicitSynced: boolean;
  inheritedSynced: boolean;
  excluded: boolean;
}

export function toggleRequest(path: string, nextChecked: boolean, sets: TreeSets): ToggleRequest {
  return {
    path,
    nextChecked,
    explicitSynced: sets.syncedPaths.includes(path),
    inheritedSynced: sets.syncedPaths.some((synced) => isBelow(path, synced)),
    excluded: isExcluded(path, sets),
  };
}

export type ToggleAction =
  | { kind: "none" }
  // Tick an excluded path again: drop the page's exclusions at and below it,
  // then remove or switch on the inactive pair of exactly that path.
  | { kind: "include"; removePairId?: string; reactivatePairId?: string }
  | { kind: "map" }
  | { kind: "confirmStop" }
  | { kind: "exclude"; enclosing: SyncPair };

export function decideToggle(request: ToggleRequest, pairs: readonly SyncPair[]): ToggleAction {
  const { path } = request;
  if (request.nextChecked) {
    if (request.excluded) {
      const inactive = pairs.find((pair) => !pair.isActive && cloudPathOf(pair.remotePath) === path);
      if (!inactive) return { kind: "include" };
      return nearestEnclosingPair(pairs, path)
        ? { kind: "include", removePairId: inactive.id }
        : { kind: "include", reactivatePairId: inactive.id };
    }
    return request.explicitSynced || request.inheritedSynced ? { kind: "none" } : { kind: "map" };
  }
  if (request.explicitSynced) return { kind: "confirmStop" };
  if (request.inheritedSynced) {
    const enclosing = nearestEnclosingPair(pairs, path);
    if (enclosing) return { kind: "exclude", enclosing };
  }
  return { kind: "none" };
}

// Shown at the right of a file row: empty for 0 or no size.
export function formatSize(size: number | undefined): string {
  if (!size) return "";
  if (size < 1024) return `${size} B`;
  const units = ["KB", "MB", "GB"];
  let value = size / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

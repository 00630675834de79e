import { describe, expect, it } from "vitest";
import { cloudPathOf, joinLocalPath, nearestEnclosingPair, relativeTo } from "./pairPaths";

describe("pair paths", () => {
  it.each([
    ["work:Documents/Tmp", "Documents/Tmp"],
    ["work:", ""],
    ["s3:bucket:with:colons", "bucket:with:colons"],
    ["Documents", "Documents"],
  ])("the cloud path of %s is %s", (remote, cloud) => {
    expect(cloudPathOf(remote)).toBe(cloud);
  });

  it.each([
    ["/home/ann/Docs", "", "/home/ann/Docs"],
    ["/home/ann/Docs", "Tmp", "/home/ann/Docs/Tmp"],
    ["/home/ann/Docs//", "Tmp/Old", "/home/ann/Docs/Tmp/Old"],
    ["C:\\Users\\ann\\Docs\\", "Tmp/Old", "C:\\Users\\ann\\Docs\\Tmp\\Old"],
  ])("%s joined with %s", (folder, relative, joined) => {
    expect(joinLocalPath(folder, relative)).toBe(joined);
  });

  it("the part below an ancestor, the root included", () => {
    expect(relativeTo("Documents/Tmp/a", "Documents")).toBe("Tmp/a");
    expect(relativeTo("Documents", "Documents")).toBe("");
    expect(relativeTo("Documents/Tmp", "")).toBe("Documents/Tmp");
  });

  it("the nearest enclosing pair is the active one with the longest path strictly above", () => {
    const pair = (remotePath: string, isActive = true) => ({ remotePath, localPath: "/l", isActive });
    const pairs = [pair("w:"), pair("w:Projects"), pair("w:Projects/Docs/Old", false), pair("w:Projects/Doc")];
    expect(nearestEnclosingPair(pairs, "Projects/Docs/Old/a")).toBe(pairs[1]);
    expect(nearestEnclosingPair(pairs, "Projects/Doc/a")).toBe(pairs[3]);
    expect(nearestEnclosingPair(pairs, "Projects")).toBe(pairs[0]);
    expect(nearestEnclosingPair(pairs, "")).toBeUndefined();
  });
});

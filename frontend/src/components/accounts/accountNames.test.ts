import { describe, expect, it } from "vitest";
import { remoteNameFor } from "./accountNames";

// What the core accepts as a page-made remote name.
const CORE_FORM = /^[a-z0-9]+(-[a-z0-9]+)*$/;

describe("the remote name of a new account", () => {
  it.each([
    ["My  Work Drive", "s3", "my-work-drive"],
    ["Work\tDrive\n2", "s3", "work-drive-2"],
    ["Work/Drive: Bob's", "sftp", "work-drive-bob-s"],
    ["-- Team --", "drive", "team"],
    ["Müller Café", "onedrive", "muller-cafe"],
    ["PHOTOS_2024", "b2", "photos-2024"],
    ["日本のドライブ", "box", "box"],
    ["!!!", "cloudflare-r2", "cloudflare-r2"],
  ])("%j (%s) asks for %j", (name, provider, remote) => {
    expect(remoteNameFor(name, provider)).toBe(remote);
    expect(remote).toMatch(CORE_FORM);
  });
});

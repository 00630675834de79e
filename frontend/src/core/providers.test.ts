import { describe, expect, it } from "vitest";
import { PROVIDERS, providerDisplayName } from "./providers";

describe("providerDisplayName", () => {
  it.each([
    ["drive", "Google Drive"],
    ["azureblob", "Microsoft Azure Blob"],
    ["cloudflare-r2", "Cloudflare R2"],
    ["my-nas", "my-nas"],
    ["", ""],
  ])("%j reads %j", (id, name) => {
    expect(providerDisplayName(id)).toBe(name);
  });

  it("knows each id once", () => {
    expect(new Set(PROVIDERS.map((p) => p.id)).size).toBe(PROVIDERS.length);
  });
});

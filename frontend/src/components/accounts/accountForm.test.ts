import { describe, expect, it } from "vitest";
import { emptyFieldValues, isFormComplete, providerParams, type FieldValues } from "./accountForm";

function values(filled: Partial<FieldValues>): FieldValues {
  return { ...emptyFieldValues(), ...filled };
}

const s3Keys = { accessKey: "AK", secretKey: "SK", region: "eu-west-1", bucket: "b" };

describe("which forms let Connect go", () => {
  it.each([
    { provider: "s3", filled: s3Keys, complete: true },
    { provider: "s3", filled: { ...s3Keys, region: "" }, complete: false },
    { provider: "s3", filled: { ...s3Keys, bucket: "" }, complete: false },
    { provider: "s3", filled: { ...s3Keys, secretKey: "   " }, complete: false },
    { provider: "wasabi", filled: s3Keys, complete: true },
    { provider: "cloudflare-r2", filled: { ...s3Keys, region: "" }, complete: false },
    { provider: "cloudflare-r2", filled: { ...s3Keys, region: "", endpoint: "x.r2.cloudflarestorage.com" }, complete: true },
    { provider: "sftp", filled: { host: "h", username: "u", password: "p", port: "" }, complete: true },
    { provider: "sftp", filled: { host: "h", username: "u" }, complete: false },
    { provider: "mega", filled: { email: "a@b.c", password: "p" }, complete: true },
    { provider: "b2", filled: { keyId: "k" }, complete: false },
    { provider: "drive", filled: {}, complete: true },
  ])("$provider with $filled: $complete", ({ provider, filled, complete }) => {
    expect(isFormComplete(provider, "Work", values(filled))).toBe(complete);
  });

  it("never without a name", () => {
    expect(isFormComplete("drive", "   ", values({}))).toBe(false);
    expect(isFormComplete("s3", "", values(s3Keys))).toBe(false);
  });
});

describe("the parameters sent", () => {
  it.each([
    { provider: "s3", filled: s3Keys, sent: { access_key_id: "AK", secret_access_key: "SK", region: "eu-west-1" } },
    { provider: "s3", filled: { ...s3Keys, region: "" }, sent: { access_key_id: "AK", secret_access_key: "SK" } },
    {
      provider: "wasabi",
      filled: { ...s3Keys, endpoint: "s3.eu-central-1.wasabisys.com" },
      sent: { access_key_id: "AK", secret_access_key: "SK", region: "eu-west-1", endpoint: "s3.eu-central-1.wasabisys.com" },
    },
    { provider: "protondrive", filled: { username: "u", password: " p " }, sent: { username: "u", password: " p " } },
    { provider: "mega", filled: { email: "a@b.c", password: "p" }, sent: { user: "a@b.c", pass: "p" } },
    { provider: "b2", filled: { keyId: "k", applicationKey: "s" }, sent: { account: "k", key: "s" } },
    { provider: "azureblob", filled: { accountName: "acct", accountKey: "s" }, sent: { account: "acct", key: "s" } },
    { provider: "sftp", filled: { host: "h", username: "u", password: "p" }, sent: { host: "h", port: "22", user: "u", pass: "p" } },
    { provider: "sftp", filled: { host: "h", username: "u", password: "p", port: "" }, sent: { host: "h", user: "u", pass: "p" } },
    { provider: "onedrive", filled: { host: "left over" }, sent: null },
  ])("$provider sends $sent", ({ provider, filled, sent }) => {
    expect(providerParams(provider, values(filled))).toEqual(sent);
  });
});

import { describe, expect, it, vi } from "vitest";
import { localPathFor, parentFolderOf, remotePageFor } from "./pathActions";

describe("the provider page of a remote path", () => {
  const none = async () => null;

  it.each([
    ["onedrive", "/Documents/Q1 plan/", "https://onedrive.live.com/?qt=search&q=Documents%2FQ1%20plan"],
    ["onedrive", "", "https://onedrive.live.com/"],
    ["dropbox", "Documents/Q1 plan#2", "https://www.dropbox.com/home/Documents/Q1%20plan%232"],
    ["dropbox", "", "https://www.dropbox.com/home"],
    ["pcloud", "Documents/Work", "https://my.pcloud.com/#page=filemanager&path=%2FDocuments%2FWork"],
    ["s3", "", "https://s3.console.aws.amazon.com/s3/home"],
    ["s3", "photos", "https://s3.console.aws.amazon.com/s3/buckets/photos"],
    ["s3", "photos/2024/june", "https://s3.console.aws.amazon.com/s3/buckets/photos?prefix=2024%2Fjune%2F"],
    ["b2", "bucket/x", "https://secure.backblaze.com/b2_buckets.htm"],
    ["sftp", "home/ann", "https://rclone.org/sftp/"],
    ["alias", "Documents", "https://rclone.org/"],
  ])("%s %s -> %s", async (provider, path, page) => {
    expect(await remotePageFor(provider, path, none)).toBe(page);
  });

  it("Google Drive opens the item's own page, found by its id", async () => {
    const resolve = vi.fn(async (path: string) => (path === "Docs" ? { id: "F1", isDir: true } : { id: "f/2", isDir: false }));
    expect(await remotePageFor("drive", "/Docs/", resolve)).toBe("https://drive.google.com/drive/folders/F1");
    expect(resolve).toHaveBeenCalledWith("Docs");
    expect(await remotePageFor("drive", "Docs/a.txt", resolve)).toBe("https://drive.google.com/file/d/f%2F2/view");
  });

  it("Google Drive falls back to the main page without a path or an item, and passes a failure on", async () => {
    const resolve = vi.fn(none);
    expect(await remotePageFor("drive", "", resolve)).toBe("https://drive.google.com/drive/my-drive");
    expect(resolve).not.toHaveBeenCalled();
    expect(await remotePageFor("drive", "gone", resolve)).toBe("https://drive.google.com/drive/my-drive");
    await expect(remotePageFor("drive", "x", () => Promise.reject("Connection error"))).rejects.toBe("Connection error");
  });
});

describe("the local copy of a remote path", () => {
  const pairs = [
    { remotePath: "w:Documents", localPath: "/home/ann/Docs", isActive: true },
    { remotePath: "w:Documents/Work/", localPath: "D:\\Work", isActive: true },
  ];

  it.each([
    ["Documents", "/home/ann/Docs"],
    ["Documents/Tmp/a.txt", "/home/ann/Docs/Tmp/a.txt"],
    ["/Documents/Work/", "D:\\Work"],
    ["Documents/Work/x/y.txt", "D:\\Work\\x\\y.txt"],
    ["Documentsx", null],
    ["Photos", null],
  ])("%s -> %s", (path, local) => {
    expect(localPathFor(pairs, path)).toBe(local);
  });

  it("a pair of the remote's root holds every path", () => {
    expect(localPathFor([{ remotePath: "w:", localPath: "/sync/", isActive: true }], "a/b")).toBe("/sync/a/b");
  });

  it.each([
    ["/home/ann/Docs/Tmp", "/home/ann/Docs"],
    ["D:\\Work\\x", "D:\\Work"],
    ["/home", null],
    ["Docs", null],
  ])("the parent of %s is %s", (path, parent) => {
    expect(parentFolderOf(path)).toBe(parent);
  });
});

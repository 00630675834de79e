// Undoing the last sync from Settings > Safety, in Chromium against the real
// back end: a pair synced for real through rclone, the batch's counts as the
// panel shows them, the confirmation, the toast, and the local files on disk
// back as they were before the sync.
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp, shownToasts } from "./harness";
import { type App, invoke, openSettingsOn } from "./settingsHelpers";

// Relative path to content of every file below `root`.
function tree(root: string, folder = root, out: Record<string, string> = {}): Record<string, string> {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) tree(root, path, out);
    else if (entry.isFile()) out[relative(root, path)] = readFileSync(path, "utf8");
  }
  return out;
}

function write(path: string, content: string) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
}

describe("undoing the last sync from the Safety tab", () => {
  let app: App;
  beforeAll(async () => {
    app = await openApp();
  });
  afterAll(async () => {
    await app?.close();
  });

  const panel = () => app.page.getByRole("region", { name: "Undo" });
  // Each count as "label value", in the order shown.
  const counts = async () =>
    (await panel().locator("dl > div").allInnerTexts()).map((text) => text.split("\n").map((part) => part.trim()).join(" "));

  // Plans and applies the pair through the page's commands, as the Explorer
  // does, and waits until the run has ended: its summary entry is written
  // last, and the pair is free again after it.
  async function sync(pairId: string): Promise<string> {
    const plan = await invoke(app.page, "sync_start", { pairId });
    expect(plan.error).toBeUndefined();
    const batchId = plan.ok.batchId;
    expect(await invoke(app.page, "sync_execute", { batchId })).toEqual({ ok: null });
    const applied = async () =>
      ((await invoke(app.page, "logs_query", { limit: 100 })).ok as { title: string; relatedBatchId: string }[]).some(
        (entry) => entry.relatedBatchId === batchId && entry.title.startsWith("Sync Applied"),
      );
    await expect.poll(applied, { timeout: 30_000 }).toBe(true);
    await expect.poll(async () => (await invoke(app.page, "sync_get_active_pairs")).ok).toEqual([]);
    return batchId;
  }

  async function reopenSafety() {
    const tabs = app.page.getByRole("tablist", { name: "Settings sections" });
    await tabs.getByRole("tab", { name: "Recovery", exact: true }).click();
    await tabs.getByRole("tab", { name: "Safety", exact: true }).click();
  }

  async function undoFromThePanel() {
    await panel().getByRole("button", { name: "Undo Last Sync" }).click();
    const dialog = app.page.getByRole("dialog", { name: "Confirm Undo" });
    await dialog.getByText("Are you sure? This will restore deleted files and remove newly synced files.").waitFor();
    await dialog.getByRole("button", { name: "Undo", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
  }

  it("says there is nothing to undo before any sync", async () => {
    await openSettingsOn(app.page, app.host.url, "Safety");
    await panel().getByText("No recent sync batch to undo.").waitFor();
    expect(await panel().getByRole("button", { name: "Undo Last Sync" }).count()).toBe(0);
  });

  it("shows a real sync's counts, undoes it on disk, then offers the sync before it", async () => {
    const { host, page } = app;
    const seeded = await host.control("POST", "seed", {
      // No automatic run of the pair while the test looks at its batches.
      settings: { watcherDebounceSecs: "3600" },
      accounts: [{ name: "Undo Drive" }],
      // Versions kept, so the file the cloud edit overwrites can come back.
      pairs: [{ account: "Undo Drive", remotePath: "undo-drive:undo", versioningEnabled: true }],
    });
    const pair = seeded.pairs[0];
    const remote = join(host.home, "remote", "undo");
    await page.goto(host.url);

    write(join(remote, "old.txt"), "deleted in the cloud later");
    write(join(remote, "docs", "edit.txt"), "first version");
    const firstBatch = await sync(pair.id);
    const beforeSecond = tree(pair.localPath);
    expect(beforeSecond).toEqual({ "old.txt": "deleted in the cloud later", "docs/edit.txt": "first version" });

    rmSync(join(remote, "old.txt"));
    write(join(remote, "docs", "edit.txt"), "second version, edited in the cloud");
    write(join(remote, "new.txt"), "added in the cloud");
    const secondBatch = await sync(pair.id);
    expect(tree(pair.localPath)).toEqual({
      "docs/edit.txt": "second version, edited in the cloud",
      "new.txt": "added in the cloud",
    });

    await openSettingsOn(page, host.url, "Safety");
    await panel().getByRole("heading", { name: "Last Sync Batch" }).waitFor();
    await panel().getByText(secondBatch.slice(0, 8), { exact: true }).waitFor();
    expect(await counts()).toEqual(["Added 1", "Deleted 1", "Modified 1"]);

    await undoFromThePanel();
    await expect.poll(() => shownToasts(page)).toContain("Undo complete / 3 operations reversed, 0 failed.");
    await panel().getByText("3 reversed, 0 failed").waitFor();
    expect(await panel().getByRole("button", { name: "Undo Last Sync" }).count()).toBe(0);
    expect(tree(pair.localPath)).toEqual(beforeSecond);

    // Opened again, the tab offers the first sync, which downloaded both files.
    await reopenSafety();
    await panel().getByText(firstBatch.slice(0, 8), { exact: true }).waitFor();
    expect(await counts()).toEqual(["Added 2", "Deleted 0", "Modified 0"]);
    await undoFromThePanel();
    await panel().getByText("2 reversed, 0 failed").waitFor();
    expect(tree(pair.localPath)).toEqual({});

    await reopenSafety();
    await panel().getByText("No recent sync batch to undo.").waitFor();
  });

  it("shows a refused undo as an error toast and keeps the button", async () => {
    const { host, page } = app;
    const seeded = await host.control("POST", "seed", {
      accounts: [{ name: "Refusing Drive" }],
      pairs: [{ account: "Refusing Drive", remotePath: "refusing-drive:refused" }],
    });
    write(join(host.home, "remote", "refused", "kept.txt"), "stays");
    await page.goto(host.url);
    await sync(seeded.pairs[0].id);
    const local = join(seeded.pairs[0].localPath, "kept.txt");
    await host.control("POST", "fail", { command: "safety_undo_batch", error: "Sync pair x is already syncing", times: 1 });

    await openSettingsOn(page, host.url, "Safety");
    await undoFromThePanel();
    await expect.poll(() => shownToasts(page)).toContain("Undo failed / Sync pair x is already syncing");
    await panel().getByRole("button", { name: "Undo Last Sync" }).waitFor();
    expect(readFileSync(local, "utf8")).toBe("stays");
  });
});

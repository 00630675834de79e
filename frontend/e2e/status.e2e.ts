// Live sync status as a person sees it: the status bar's text, speeds and
// pause switch, the toasts that tell how a sync ended, and the update banner.
// Events come from the core as it emits them (a real sync of the host's alias
// remote) or through the host's emit control for the cases a real sync
// cannot be made to produce on demand.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { Browser, Host, shownToasts } from "./harness";

type App = { host: Host; browser: Browser; page: Page };

async function open(): Promise<App> {
  const host = await Host.start();
  const browser = await Browser.open();
  return { host, browser, page: browser.page };
}

async function close(app: App | undefined): Promise<void> {
  await app?.browser.close();
  await app?.host.close();
}

function statusBar(page: Page) {
  return page.getByRole("contentinfo", { name: "Status" });
}

async function statusText(page: Page): Promise<string> {
  return (await statusBar(page).innerText()).replace(/[\u{E000}-\u{F8FF}\u{F0000}-\u{FFFFD}]/gu, "").trim();
}

async function emit(app: App, name: string, payload: unknown): Promise<number> {
  return (await app.host.control("POST", "emit", { name, payload })).streams;
}

// Loads the page and waits until it listens to the sync events: they are
// subscribed before the start-up update check is sent.
// (A loop of its own: it also runs in the hooks, where expect.poll may not.)
async function until(condition: () => Promise<boolean>, what: string): Promise<void> {
  const deadline = Date.now() + 15_000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`Gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function load(app: App): Promise<void> {
  await app.page.goto(app.host.url);
  await app.page.getByRole("button", { name: "Show activity" }).waitFor();
  await until(async () => (await app.host.calls()).some((call) => call.cmd === "update_check"), "the update check");
  await until(async () => (await emit(app, "activity:changed", {})) > 0, "the page's event stream");
}

// What the core has stored, asked from the page's origin as the bridge demands.
async function storedSettings(app: App): Promise<Record<string, string>> {
  return app.page.evaluate(async () => {
    const response = await fetch("/__invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "settings_get_all", args: "{}" }),
    });
    return (await response.json()).ok;
  });
}

function progress(batchId: string, completed: number, total: number, speed: number | null = 0, direction = "to_remote") {
  return { batchId, syncPairId: "", completed, total, currentFile: "a.txt", speed, direction };
}

// One host for everything an emitted event or a canned answer shows: the
// tests reload the page, and each sets the stored settings and rules it needs.
describe("from emitted events and canned answers", () => {
  let app: App | undefined;

  beforeAll(async () => {
    app = await open();
    await app.host.control("POST", "seed", { settings: { notifyOnConflict: "off" } });
    await load(app);
  });
  afterAll(() => close(app));

  describe("the status bar and the sync toasts", () => {
    it("reads the progress of the running batches and the speeds", async () => {
      const { page } = app!;
      expect(await statusText(page)).toBe("All synced");
      await emit(app!, "sync:progress", progress("p1", 55, 1000, 5000));
      await expect.poll(() => statusText(page)).toBe("Syncing... 5.5%\n↑ 4.9 KB/s  ↓ 0 KB/s");
      await emit(app!, "sync:progress", progress("p1", 1, 1000, null));
      await expect.poll(() => statusText(page)).toBe("Syncing... 0.1%\n↑ 4.9 KB/s  ↓ 0 KB/s");
      await emit(app!, "sync:progress", progress("p1", 0, 0, null));
      await expect.poll(() => statusText(page)).toMatch(/^Syncing\.\.\. 0%\n/);
      await emit(app!, "sync:complete", { batchId: "p1", filesChanged: 0, conflictCount: 0 });
      await expect.poll(() => statusText(page)).toBe("All synced");

      // The speeds start again from nothing with the next batch.
      await emit(app!, "sync:progress", progress("p2", 10, 100, 1_048_576, "to_local"));
      await expect.poll(() => statusText(page)).toBe("Syncing... 10%\n↑ 0 KB/s  ↓ 1.0 MB/s");
      await emit(app!, "sync:error", { batchId: "p2", error: "stopped" });
      await expect.poll(() => statusText(page)).toBe("All synced");
    });

    it("tells what a completed sync did, under the provider's name", async () => {
      const { page } = app!;
      await page.reload();
      await load(app!);
      await emit(app!, "sync:complete", {
        batchId: "c1",
        filesChanged: 5,
        provider: "drive",
        accountName: "Work",
        fileNames: ["a.txt", "b.txt", "c.txt"],
        action: "uploaded",
        conflictCount: 0,
      });
      await emit(app!, "sync:complete", {
        batchId: "c2",
        filesChanged: 0,
        provider: "onedrive",
        accountName: "Work",
        fileNames: [],
        action: "synced",
        conflictCount: 0,
      });
      await expect
        .poll(() => shownToasts(page))
        .toEqual(["Google Drive / Work · a.txt, b.txt +3 more — uploaded", "OneDrive / Work — already up to date"]);
    });

    it("shows a conflict in the page although conflict notifications are off", async () => {
      const { page } = app!;
      await page.reload();
      await load(app!);
      await emit(app!, "sync:complete", { batchId: "k1", filesChanged: 2, provider: "drive", accountName: "Work", conflictCount: 1 });
      await expect.poll(() => shownToasts(page)).toEqual(["Sync conflict / k1 — 1 file needs resolution"]);
    });

    it.each([
      ["both", ["Sync failed / e1 — Remote went away"]],
      ["off", []],
    ])("tells of a failed sync with error notifications %s", async (mode, expected) => {
      const { page } = app!;
      await app!.host.control("POST", "seed", { settings: { notifyOnSyncError: mode } });
      await page.reload();
      await load(app!);
      await emit(app!, "sync:error", { batchId: "e1", error: "Remote went away" });
      if (expected.length === 0) await page.waitForTimeout(500);
      await expect.poll(() => shownToasts(page)).toEqual(expected);
    });
  });

  describe("the update banner", () => {
    const asset = { platform: "linux-x86_64", format: "deb", url: "https://updates.example/t.deb", sha256: "00" };

    it("offers an update the core found", async () => {
      const { page, host } = app!;
      await host.control("POST", "answer", {
        command: "update_check",
        value: { currentVersion: "5.7.0", updateAvailable: true, latestVersion: "5.8.0", selectedAsset: asset },
      });
      await load(app!);
      const banner = page.getByRole("region", { name: "Update available" });
      await expect.poll(() => banner.innerText()).toContain("Update available");
      expect(await banner.innerText()).toContain("Tolvaren 5.8.0 is ready to download. You are currently on 5.7.0.");
      expect(await banner.getByRole("button", { name: "Download update" }).isEnabled()).toBe(true);

      await host.control("POST", "answer", { command: "update_download_and_open", value: null });
      await banner.getByRole("button", { name: "Download update" }).click();
      await expect
        .poll(async () => (await host.calls()).find((call) => call.cmd === "update_download_and_open")?.args)
        .toEqual({ asset, latestVersion: "5.8.0" });
    });

    it("names no version it was not told and offers no download without an asset", async () => {
      const { page, host } = app!;
      await host.control("POST", "answer", {
        command: "update_check",
        value: { currentVersion: "5.7.0", updateAvailable: true, latestVersion: null, selectedAsset: null },
      });
      await load(app!);
      const banner = page.getByRole("region", { name: "Update available" });
      await expect
        .poll(() => banner.innerText())
        .toContain("Tolvaren a newer version is ready to download. You are currently on 5.7.0.");
      expect(await banner.getByRole("button", { name: "Download update" }).isDisabled()).toBe(true);
    });

    it("shows nothing when the check at start fails", async () => {
      const { page, host } = app!;
      await host.control("POST", "clear", {});
      await host.control("POST", "fail", { command: "update_check", error: "Update service unreachable" });
      await page.reload();
      await load(app!);
      await page.waitForTimeout(500);
      expect(await page.getByRole("region", { name: "Update available" }).count()).toBe(0);
      expect(await shownToasts(page)).toEqual([]);
    });
  });

  describe("the pause switch", () => {
    it("pauses all syncing, and a refused pause changes nothing", async () => {
      const { page, host } = app!;
      expect(await statusBar(page).getByRole("button").count()).toBe(0);
      await emit(app!, "sync:progress", progress("s1", 3, 10));
      await expect.poll(() => statusText(page)).toMatch(/^Syncing\.\.\. 30%/);

      await statusBar(page).getByRole("button", { name: "Pause" }).click();
      await expect.poll(() => statusText(page)).toBe("Paused");
      expect((await host.calls()).filter((call) => call.cmd === "sync_pause_all")).toHaveLength(1);
      expect((await storedSettings(app!)).syncGlobalPaused).toBe("true");

      await statusBar(page).getByRole("button", { name: "Resume" }).click();
      await expect.poll(() => statusText(page)).toMatch(/^Syncing\.\.\. 30%/);
      expect((await storedSettings(app!)).syncGlobalPaused).toBe("false");

      await host.control("POST", "fail", { command: "sync_pause_all", error: "database is locked" });
      await statusBar(page).getByRole("button", { name: "Pause" }).click();
      await expect.poll(async () => (await host.calls()).filter((call) => call.cmd === "sync_pause_all").length).toBe(2);
      await page.waitForTimeout(300);
      expect(await statusText(page)).toMatch(/^Syncing\.\.\. 30%/);
      await statusBar(page).getByRole("button", { name: "Pause" }).waitFor();
      expect((await storedSettings(app!)).syncGlobalPaused).toBe("false");
    });

    it("reads Paused from the start when the core restored a pause", async () => {
      const { page, host } = app!;
      await host.control("POST", "clear", {});
      await host.control("POST", "seed", { settings: { syncGlobalPaused: "true" } });
      await page.reload();
      await load(app!);
      await expect.poll(() => statusText(page)).toBe("Paused");
      await statusBar(page).getByRole("button", { name: "Resume" }).waitFor();
    });
  });
});

describe("a real sync", () => {
  let app: App | undefined;

  beforeAll(async () => {
    app = await open();
  });
  afterAll(() => close(app));

  it("reads Syncing while the watcher syncs two new files, then All synced, and tells what was done", async () => {
    const { page, host } = app!;
    const seeded = await host.control("POST", "seed", {
      settings: { watcherDebounceSecs: "1" },
      accounts: [{ name: "Work", provider: "drive" }],
      pairs: [{ account: "Work" }],
    });
    // The watcher reads its debounce again when the setting is announced.
    await host.control("POST", "emit", { name: "settings:changed", payload: { key: "watcherDebounceSecs", value: "1" } });
    const localPath: string = seeded.pairs[0].localPath;
    await load(app!);
    expect(await statusText(page)).toBe("All synced");

    // Every text the status bar shows, in order, so a short sync is not missed.
    await page.evaluate(() => {
      const bar = document.querySelector("footer.status-bar .status-bar__text")!;
      const seen: string[] = [bar.textContent ?? ""];
      (window as unknown as { __statusTexts: string[] }).__statusTexts = seen;
      new MutationObserver(() => {
        const text = bar.textContent ?? "";
        if (seen[seen.length - 1] !== text) seen.push(text);
      }).observe(bar, { childList: true, characterData: true, subtree: true });
    });
    mkdirSync(localPath, { recursive: true });
    writeFileSync(join(localPath, "a.txt"), "first file\n");
    writeFileSync(join(localPath, "b.txt"), "second file\n".repeat(1000));

    await expect.poll(() => shownToasts(page), { timeout: 60_000 }).toEqual([
      expect.stringMatching(/^Google Drive \/ Work · (a\.txt, b\.txt|b\.txt, a\.txt) — uploaded$/),
    ]);
    await expect.poll(() => statusText(page)).toBe("All synced");
    const seen = await page.evaluate(() => (window as unknown as { __statusTexts: string[] }).__statusTexts);
    expect(seen[0]).toBe("All synced");
    expect(seen.some((text) => /^Syncing\.\.\. \d+(\.\d)?%$/.test(text))).toBe(true);
    expect(seen[seen.length - 1]).toBe("All synced");

    const remote = join(host.home, "remote");
    expect(readFileSync(join(remote, "a.txt"), "utf8")).toBe("first file\n");
    expect(readFileSync(join(remote, "b.txt"), "utf8")).toBe("second file\n".repeat(1000));
  });

  it("says why a sync the deletion guard stopped changed nothing", async () => {
    const { page, host } = app!;
    const seeded = await host.control("POST", "seed", {
      pairs: [{ account: "Work", localPath: join(host.home, "local", "Projects"), remotePath: "work:projects", maxDeletionGuard: 1, isActive: false }],
    });
    const pair = seeded.pairs[0];
    const remote = join(host.home, "remote", "projects");
    for (const name of ["x.txt", "y.txt"]) writeFileSync(join(pair.localPath, name), `${name}\n`);

    // No button of this page starts one pair's sync yet; the store is what
    // the Explorer's "Sync Now" calls.
    const startSync = () =>
      page.evaluate(async (pairId) => {
        const root = document.querySelector("#app") as unknown as { __vue_app__: any };
        const stores = root.__vue_app__.config.globalProperties.$pinia._s;
        await stores.get("syncPairs").fetchPairs(null);
        await stores.get("sync").startSync(pairId);
      }, pair.id);
    await startSync();
    await expect.poll(() => existsSync(join(remote, "y.txt")), { timeout: 60_000 }).toBe(true);
    await expect.poll(() => statusText(page), { timeout: 30_000 }).toBe("All synced");

    for (const name of ["x.txt", "y.txt"]) rmSync(join(pair.localPath, name));
    await startSync();
    await expect
      .poll(async () => (await shownToasts(page)).find((toast) => toast.startsWith("Sync blocked")))
      .toBe(
        "Sync blocked by the deletion guard / Projects: this sync would delete 2 files, more than the deletion guard allows, " +
          "so nothing was changed. If the deletions are intended, raise the limit in Settings › Safety and sync again.",
      );
    expect(existsSync(join(remote, "x.txt")) && existsSync(join(remote, "y.txt"))).toBe(true);
    expect((await host.calls()).filter((call) => call.cmd === "sync_execute")).toHaveLength(1);
  });
});

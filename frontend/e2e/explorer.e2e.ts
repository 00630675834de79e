// The Explorer as a person uses it, against the real back end: the account's
// folders are real files on the host's alias remote (`<home>/remote`), pairs
// are stored through the real commands, and syncs run through rclone.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Browser, Host } from "./harness";

function write(path: string, text: string): void {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// A file's text, or null while it is not there. A copy shows its file
// before all of its content: tests wait for the content.
function contentOf(path: string): string | null {
  return existsSync(path) ? readFileSync(path, "utf8") : null;
}

// Page messages of one command since `from` (an index into the call log).
async function callsOf(host: Host, command: string, from = 0): Promise<any[]> {
  return (await host.calls())
    .slice(from)
    .filter((call) => call.cmd === command)
    .map((call) => call.args);
}

const row = (page: Page, name: string) => page.getByRole("treeitem", { name, exact: true });
const box = (page: Page, name: string) => page.getByRole("checkbox", { name, exact: true });

async function expand(page: Page, name: string): Promise<void> {
  await row(page, name).getByRole("button", { name: "Expand" }).first().click();
}

let host: Host;
let browser: Browser;
let page: Page;

// A fresh page, and the account chosen in the sidebar, as a person does.
async function openAccount(on: Page, url: string, accountName: string): Promise<void> {
  await on.goto(url);
  await on.getByRole("navigation", { name: "Accounts" }).getByRole("button", { name: accountName, exact: true }).click();
}

async function showExplorer(accountName: string): Promise<void> {
  await openAccount(page, host.url, accountName);
  await page.getByRole("region", { name: `Folders of ${accountName}` }).waitFor();
}

describe("the explorer", () => {
  beforeAll(async () => {
    host = await Host.start();
    browser = await Browser.open();
    page = browser.page;
  });
  afterAll(async () => {
    await browser?.close();
    await host?.close();
  });
  afterEach(async () => {
    await host.control("POST", "clear");
  });

  it("ticking a folder maps it to a local folder with the fixed settings of a new pair", async () => {
    write(join(host.home, "remote/Maps/Tmp/t.txt"), "tmp");
    write(join(host.home, "remote/Maps/Work/w.txt"), "work");
    const seeded = await host.control("POST", "seed", { accounts: [{ name: "Mapper" }] });
    const local = join(host.home, "local/Maps");
    mkdirSync(local, { recursive: true });
    await showExplorer("Mapper");

    await box(page, "Maps").click();
    const dialog = page.getByRole("dialog", { name: "Map folder to local directory" });
    await dialog.getByText("Mapper / Maps", { exact: true }).waitFor();
    const confirm = dialog.getByRole("button", { name: "Map & Sync" });
    const field = dialog.getByRole("textbox", { name: "Local directory" });
    expect(await field.getAttribute("placeholder")).toBe("/home/user/sync/folder");
    expect(await confirm.isDisabled()).toBe(true);
    await field.fill("   ");
    expect(await confirm.isDisabled()).toBe(true);

    // The folder picker fills the field.
    await host.control("POST", "dialog", { answer: local });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await expect.poll(() => field.inputValue()).toBe(local);
    const [asked] = (await host.control("GET", "dialog")).slice(-1);
    expect(asked).toMatchObject({ title: "Select local directory for sync", directory: true });

    const before = (await host.calls()).length;
    await confirm.click();
    await dialog.waitFor({ state: "hidden" });
    await expect.poll(() => box(page, "Maps").getAttribute("aria-checked")).toBe("true");
    const [created] = await callsOf(host, "sync_pair_create", before);
    expect(created.pair).toMatchObject({
      accountId: seeded.accounts[0].id,
      localPath: local,
      remotePath: "mapper:Maps",
      syncMode: "bidirectional",
      deletionPolicy: "archive",
      changeDetection: "fast",
      isActive: true,
      maxDeletionGuard: 50,
      conflictResolution: "newest",
      versioningEnabled: false,
      versioningMaxVersions: 5,
    });
    // Its sub-folders are ticked through it, without pairs of their own.
    await expand(page, "Maps");
    await expect.poll(() => box(page, "Work").getAttribute("aria-checked")).toBe("true");
    expect(await callsOf(host, "sync_pair_create", before)).toHaveLength(1);
    // Mapping does not sync by itself.
    expect(await callsOf(host, "sync_start", before)).toEqual([]);

    // Collapsed and opened again, a folder is listed again.
    const listings = async () => (await callsOf(host, "sync_folder_tree", before)).filter((a) => a.path === "Maps");
    expect(await listings()).toHaveLength(1);
    await row(page, "Maps").getByRole("button", { name: "Collapse" }).first().click();
    await expand(page, "Maps");
    await expect.poll(async () => (await listings()).length).toBe(2);

    // The core's scheduler, woken by the new pair, brings the cloud's files down.
    await expect
      .poll(() => [contentOf(join(local, "Tmp/t.txt")), contentOf(join(local, "Work/w.txt"))], { timeout: 60_000 })
      .toEqual(["tmp", "work"]);

    // "Sync Now" takes what is new here up; its apply, held back a moment,
    // shows as running.
    await page.getByText("All synced", { exact: true }).waitFor({ timeout: 60_000 });
    write(join(local, "Work/new.txt"), "from here");
    await host.control("POST", "delay", { command: "sync_execute", ms: 1500, times: 1 });
    await page.getByRole("button", { name: "Sync Now" }).click();
    await page.getByText("Syncing...", { exact: true }).waitFor();
    await page.getByRole("progressbar", { name: "Sync progress" }).waitFor();
    await page.getByText(/^Syncing\.\.\. \d/).waitFor();
    await page.getByText("All synced", { exact: true }).waitFor({ timeout: 60_000 });
    expect(await page.getByRole("progressbar").count()).toBe(0);
    await expect.poll(() => contentOf(join(host.home, "remote/Maps/Work/new.txt")), { timeout: 60_000 }).toBe("from here");
  });

  it("unticking a sub-folder of a synced folder stores an exclusion, and ticking it again removes it", async () => {
    const remote = join(host.home, "remote");
    write(join(remote, "Documents/Tmp/t.txt"), "tmp");
    write(join(remote, "Documents/Work/w.txt"), "work");
    const local = join(host.home, "local/Documents");
    // As a first sync leaves it: the core stores pairs only over existing folders.
    mkdirSync(join(local, "Tmp"), { recursive: true });
    const seeded = await host.control("POST", "seed", {
      accounts: [{ name: "Cloud" }],
      pairs: [{ account: "Cloud", localPath: local, remotePath: "cloud:Documents", changeDetection: "fast" }],
    });
    const parent = seeded.pairs[0];
    await showExplorer("Cloud");

    await expect.poll(() => box(page, "Documents").getAttribute("aria-checked")).toBe("true");
    await expand(page, "Documents");
    await expect.poll(() => box(page, "Tmp").getAttribute("aria-checked")).toBe("true");
    const before = (await host.calls()).length;
    await box(page, "Tmp").click();

    await expect.poll(() => box(page, "Documents").getAttribute("aria-checked")).toBe("mixed");
    expect(await box(page, "Tmp").getAttribute("aria-checked")).toBe("false");
    expect(await box(page, "Work").getAttribute("aria-checked")).toBe("true");
    const [created] = await callsOf(host, "sync_pair_create", before);
    expect(created.pair).toMatchObject({
      accountId: parent.accountId,
      remotePath: "cloud:Documents/Tmp",
      localPath: join(local, "Tmp"),
      isActive: false,
      syncMode: parent.syncMode,
      changeDetection: "fast",
      maxDeletionGuard: parent.maxDeletionGuard,
    });

    // The parent's sync leaves the excluded folder alone.
    write(join(local, "Tmp/local-only.txt"), "stays here");
    write(join(local, "Work/up.txt"), "goes up");
    await page.getByRole("button", { name: "Sync Now" }).click();
    await expect.poll(() => existsSync(join(host.home, "remote/Documents/Work/up.txt")), { timeout: 60_000 }).toBe(true);
    await page.getByText("All synced", { exact: true }).waitFor({ timeout: 60_000 });
    expect(existsSync(join(host.home, "remote/Documents/Tmp/local-only.txt"))).toBe(false);

    await box(page, "Tmp").click();
    await expect.poll(() => callsOf(host, "sync_pair_delete", before)).toEqual([{ id: created.pair.id }]);
    await expect.poll(() => box(page, "Tmp").getAttribute("aria-checked")).toBe("true");
    expect(await box(page, "Documents").getAttribute("aria-checked")).toBe("true");
    await showExplorer("Cloud");
    await expand(page, "Documents");
    await expect.poll(() => box(page, "Tmp").getAttribute("aria-checked")).toBe("true");
  });

  it("an exclusion the core refuses does not stay shown as one", async () => {
    write(join(host.home, "remote/Music/Live/l.mp3"), "l");
    await host.control("POST", "seed", {
      accounts: [{ name: "Music" }],
      pairs: [{ account: "Music", remotePath: "music:Music" }],
    });
    await showExplorer("Music");
    await expand(page, "Music");
    await host.control("POST", "fail", { command: "sync_pair_create", error: "database is locked", times: 1 });
    await box(page, "Live").click();
    await expect.poll(async () => (await host.calls()).some((call) => call.cmd === "sync_pair_create")).toBe(true);
    await expect.poll(() => box(page, "Live").getAttribute("aria-checked")).toBe("true");
    expect(await box(page, "Music").getAttribute("aria-checked")).toBe("true");
  });

  it("a folder ticked again while its exclusion is being stored stays synced", async () => {
    write(join(host.home, "remote/Video/Raw/r.mov"), "r");
    const local = join(host.home, "local/Video");
    mkdirSync(join(local, "Raw"), { recursive: true });
    await host.control("POST", "seed", {
      accounts: [{ name: "Video" }],
      pairs: [{ account: "Video", localPath: local, remotePath: "video:Video" }],
    });
    await showExplorer("Video");
    await expand(page, "Video");
    await host.control("POST", "delay", { command: "sync_pair_create", ms: 1500, times: 1 });
    const before = (await host.calls()).length;
    await box(page, "Raw").click();
    await expect.poll(() => box(page, "Raw").getAttribute("aria-checked")).toBe("false");
    await box(page, "Raw").click();

    await expect.poll(async () => (await callsOf(host, "sync_pair_delete", before)).length).toBe(1);
    const [created] = await callsOf(host, "sync_pair_create", before);
    expect(await callsOf(host, "sync_pair_delete", before)).toEqual([{ id: created.pair.id }]);
    await expect.poll(() => box(page, "Raw").getAttribute("aria-checked")).toBe("true");
    await showExplorer("Video");
    await expand(page, "Video");
    await expect.poll(() => box(page, "Raw").getAttribute("aria-checked")).toBe("true");
  });

  it("unticking a synced folder asks first, then deletes its pair and keeps the local files", async () => {
    write(join(host.home, "remote/Albums/a.txt"), "a");
    const local = join(host.home, "local/Albums");
    write(join(local, "kept.txt"), "mine");
    const seeded = await host.control("POST", "seed", {
      accounts: [{ name: "Stop" }],
      pairs: [{ account: "Stop", localPath: local, remotePath: "stop:Albums" }],
    });
    await showExplorer("Stop");
    await expect.poll(() => box(page, "Albums").getAttribute("aria-checked")).toBe("true");

    await box(page, "Albums").click();
    const dialog = page.getByRole("dialog", { name: "Stop syncing this folder?" });
    await dialog.getByText("Local files will be kept. The folder will no longer sync with the cloud.").waitFor();
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "hidden" });
    expect(await box(page, "Albums").getAttribute("aria-checked")).toBe("true");

    const before = (await host.calls()).length;
    await box(page, "Albums").click();
    await dialog.getByRole("button", { name: "Stop Syncing" }).click();
    await expect.poll(() => box(page, "Albums").getAttribute("aria-checked")).toBe("false");
    expect(await callsOf(host, "sync_pair_delete", before)).toEqual([{ id: seeded.pairs[0].id }]);
    expect(readFileSync(join(local, "kept.txt"), "utf8")).toBe("mine");
    await showExplorer("Stop");
    await expect.poll(() => box(page, "Albums").getAttribute("aria-checked")).toBe("false");
  });

  it("greys what lies inside node_modules, naming the setting, and nothing once ignoring is off", async () => {
    write(join(host.home, "remote/web/node_modules/vue/index.js"), "x");
    write(join(host.home, "remote/web/src/app.ts"), "x");
    await host.control("POST", "seed", {
      accounts: [{ name: "Web" }],
      pairs: [{ account: "Web", remotePath: "web:web" }],
    });
    await showExplorer("Web");
    await expand(page, "web");
    await expand(page, "node_modules");
    await box(page, "vue").waitFor();

    // The folder itself stays tickable; what it holds is greyed.
    const opacity = (name: string) => row(page, name).locator("> div").evaluate((el) => getComputedStyle(el).opacity);
    expect(await opacity("node_modules")).toBe("1");
    expect(await box(page, "node_modules").getAttribute("aria-checked")).toBe("true");
    expect(await opacity("vue")).toBe("0.52");
    expect(await box(page, "vue").getAttribute("aria-checked")).toBe("false");
    expect(await box(page, "vue").getAttribute("aria-disabled")).toBe("true");
    await row(page, "vue").getByRole("img", { name: "Ignored" }).waitFor();
    expect(await row(page, "vue").getByRole("button", { name: "Open local path" }).count()).toBe(0);
    await row(page, "vue").getByText("vue", { exact: true }).hover();
    await page
      .getByRole("tooltip")
      .getByText("Ignored by Sync Ignore Patterns. Disable it in Settings > Sync > Ignore noisy system & build artifacts.")
      .waitFor();
    const before = (await host.calls()).length;
    await box(page, "vue").click({ force: true });
    expect(await box(page, "vue").getAttribute("aria-checked")).toBe("false");
    expect(await callsOf(host, "sync_pair_create", before)).toEqual([]);

    await host.control("POST", "seed", { settings: { syncIgnoreEnabled: "false" } });
    await showExplorer("Web");
    await expand(page, "web");
    await expand(page, "node_modules");
    await expect.poll(() => box(page, "vue").getAttribute("aria-checked")).toBe("true");
    expect(await opacity("vue")).toBe("1");
    expect(await page.getByRole("img", { name: "Ignored" }).count()).toBe(0);
    await host.control("POST", "seed", { settings: { syncIgnoreEnabled: "true" } });
  });

  it("Sync Settings on a sub-folder makes it a pair of its own with the parent's values, sending each change", async () => {
    write(join(host.home, "remote/Reports/Work/q1.txt"), "q1");
    const local = join(host.home, "local/Reports");
    mkdirSync(join(local, "Work"), { recursive: true });
    const seeded = await host.control("POST", "seed", {
      accounts: [{ name: "Reports" }],
      pairs: [
        {
          account: "Reports",
          localPath: local,
          remotePath: "reports:Reports",
          changeDetection: "fast",
          conflictResolution: "newest",
          maxDeletionGuard: 25,
          versioningEnabled: true,
          versioningMaxVersions: 3,
        },
      ],
    });
    const parent = seeded.pairs[0];
    await showExplorer("Reports");
    await expand(page, "Reports");
    const work = row(page, "Work");
    const before = (await host.calls()).length;
    await work.getByRole("button", { name: "Sync Settings" }).click();

    const dialog = page.getByRole("dialog", { name: "Sync Settings — Reports/Work" });
    await dialog.waitFor();
    const [created] = await callsOf(host, "sync_pair_create", before);
    expect(created.pair).toMatchObject({
      remotePath: "reports:Reports/Work",
      localPath: join(local, "Work"),
      isActive: true,
      syncMode: parent.syncMode,
      deletionPolicy: parent.deletionPolicy,
      changeDetection: "fast",
      conflictResolution: "newest",
      maxDeletionGuard: 25,
      versioningEnabled: true,
      versioningMaxVersions: 3,
    });
    const id = created.pair.id;
    await dialog.getByText(join(local, "Work"), { exact: true }).waitFor();
    // The same values as the parent: nothing custom yet.
    expect(await work.getByRole("button", { name: "Custom Sync Settings" }).count()).toBe(0);

    await dialog.getByRole("button", { name: /^Ask me/ }).click();
    await expect.poll(() => callsOf(host, "sync_pair_update", before)).toEqual([
      { id, updates: { conflictResolution: "manual" } },
    ]);
    await work.getByRole("button", { name: "Custom Sync Settings" }).waitFor();

    const guard = dialog.getByRole("textbox", { name: /^Deletion guard/ });
    for (const typed of ["-3", "abc", "12abc"]) await guard.fill(typed);
    await guard.fill("0");
    await expect.poll(async () => (await callsOf(host, "sync_pair_update", before)).length).toBe(2);
    expect((await callsOf(host, "sync_pair_update", before))[1]).toEqual({ id, updates: { maxDeletionGuard: 0 } });

    // A change the core refuses shows the stored value again.
    await host.control("POST", "fail", { command: "sync_pair_update", error: "database is locked", times: 1 });
    const safe = dialog.getByRole("button", { name: /^Safe/ });
    await safe.click();
    await expect.poll(() => safe.getAttribute("aria-pressed")).toBe("false");
    expect(await dialog.getByRole("button", { name: /^Fast/ }).getAttribute("aria-pressed")).toBe("true");

    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "hidden" });

    // What the core stored, read back after a reload.
    await showExplorer("Reports");
    await expand(page, "Reports");
    await row(page, "Work").getByRole("button", { name: "Custom Sync Settings" }).click();
    await dialog.waitFor();
    expect(await dialog.getByRole("button", { name: /^Ask me/ }).getAttribute("aria-pressed")).toBe("true");
    expect(await dialog.getByRole("button", { name: /^Fast/ }).getAttribute("aria-pressed")).toBe("true");
    expect(await dialog.getByRole("textbox", { name: /^Deletion guard/ }).inputValue()).toBe("0");
    expect(await callsOf(host, "sync_pair_create", before)).toHaveLength(1);
    await page.keyboard.press("Escape");
  });

  it("Sync Now plans the account's active pairs one after another, in the list's order", async () => {
    const seeded = await host.control("POST", "seed", {
      accounts: [{ name: "Twin" }],
      pairs: [
        { account: "Twin", remotePath: "twin:TwinA" },
        { account: "Twin", remotePath: "twin:TwinOff", isActive: false },
        { account: "Twin", remotePath: "twin:TwinB" },
      ],
    });
    const [first, , second] = seeded.pairs.map((pair: { id: string }) => pair.id);
    await showExplorer("Twin");
    await host.control("POST", "delay", { command: "sync_start", ms: 1500, times: 1 });
    const before = (await host.calls()).length;
    await page.getByRole("button", { name: "Sync Now" }).click();
    await expect.poll(async () => (await callsOf(host, "sync_start", before)).length).toBe(1);
    await page.waitForTimeout(500);
    expect(await callsOf(host, "sync_start", before)).toEqual([{ pairId: first, triggerSource: "manual" }]);
    await expect
      .poll(() => callsOf(host, "sync_start", before))
      .toEqual([
        { pairId: first, triggerSource: "manual" },
        { pairId: second, triggerSource: "manual" },
      ]);
  });

  it("offers Resume Sync in place of Sync Now while syncing is paused", async () => {
    await host.control("POST", "seed", { accounts: [{ name: "Paused" }], settings: { syncGlobalPaused: "true" } });
    await showExplorer("Paused");
    const syncNow = page.getByRole("button", { name: "Sync Now" });
    await expect.poll(() => syncNow.isDisabled()).toBe(true);
    const before = (await host.calls()).length;
    await page.getByRole("button", { name: "Resume Sync" }).click();
    await expect.poll(() => syncNow.isDisabled()).toBe(false);
    expect(await page.getByRole("button", { name: "Resume Sync" }).count()).toBe(0);
    expect(await callsOf(host, "sync_resume_all", before)).toHaveLength(1);
  });

  it("lists the top level again after every sync, and says when that fails", async () => {
    await host.control("POST", "seed", { accounts: [{ name: "Fresh" }] });
    await showExplorer("Fresh");
    await box(page, "Documents").waitFor();
    write(join(host.home, "remote/Arrived/a.txt"), "a");
    await host.control("POST", "emit", { name: "sync:complete", payload: { batchId: "elsewhere", filesChanged: 1 } });
    await box(page, "Arrived").waitFor();

    await host.control("POST", "fail", { command: "sync_folder_tree", error: "Connection error: refused" });
    await host.control("POST", "emit", { name: "sync:complete", payload: { batchId: "again", filesChanged: 1 } });
    const toast = page.getByRole("status").filter({ hasText: "Couldn't refresh folder tree" });
    await toast.getByText("The folder list may be out of date.").waitFor();
    // The rows shown stay.
    expect(await box(page, "Arrived").count()).toBe(1);
  });

  it("says so when the account's folders cannot be listed", async () => {
    await host.control("POST", "seed", { accounts: [{ name: "Broken" }] });
    await host.control("POST", "fail", { command: "sync_folder_tree", error: "Connection error: refused" });
    await openAccount(page, host.url, "Broken");
    await page.getByRole("alert").getByText("Could not load folders. Check that the account is properly connected.").waitFor();
  });

  it("opens a synced folder's local copy through the opener, and says when it cannot", async () => {
    write(join(host.home, "remote/Shared/Deep/s.txt"), "s");
    const local = join(host.home, "local/gone/Shared");
    await host.control("POST", "seed", {
      accounts: [{ name: "Opener" }],
      pairs: [{ account: "Opener", localPath: join(host.home, "local/Shared"), remotePath: "opener:Shared" }],
    });
    await showExplorer("Opener");
    await row(page, "Shared").getByRole("button", { name: "Open local path" }).first().click();
    await expect
      .poll(async () => (await host.control("GET", "opened")).flat())
      .toContain(join(host.home, "local"));

    // A pair whose folder is gone, with the folder above it.
    await host.control("POST", "seed", {
      accounts: [{ name: "Gone" }],
      pairs: [{ account: "Gone", localPath: local, remotePath: "gone:Shared" }],
    });
    rmSync(join(host.home, "local/gone"), { recursive: true });
    await showExplorer("Gone");
    await row(page, "Shared").getByRole("button", { name: "Open local path" }).first().click();
    const toast = page.getByRole("status").filter({ hasText: "Could not open local path" });
    await toast.getByText("The path may not exist yet on this device.").waitFor();
  });
});

describe("a very large top level", () => {
  let large: Host;
  let largeBrowser: Browser;

  beforeAll(async () => {
    large = await Host.start();
    largeBrowser = await Browser.open();
  });
  afterAll(async () => {
    await largeBrowser?.close();
    await large?.close();
  });

  it("shows the first 2,000 of 2,500 entries and says so once", async () => {
    const remote = join(large.home, "remote");
    mkdirSync(remote, { recursive: true });
    for (let i = 0; i < 2500; i += 1) writeFileSync(join(remote, `file-${String(i).padStart(4, "0")}.txt`), "");
    await large.control("POST", "seed", { accounts: [{ name: "Big" }] });
    const big = largeBrowser.page;
    // The page's clock stands still, so the toast waits for a loaded machine
    // to draw two thousand rows.
    await big.clock.install();
    await big.clock.pauseAt(new Date(Date.now() + 1_000));
    await openAccount(big, large.url, "Big");
    await big.getByRole("tree", { name: "Folders of Big" }).waitFor();

    const toast = big.getByRole("status").filter({ hasText: "Large folder truncated" });
    await toast.getByText('Showing the first 2,000 of 2,500 items in "big". Syncing still includes everything.').waitFor();
    expect(await toast.count()).toBe(1);
    await expect.poll(() => big.getByRole("tree").locator("> li").count()).toBe(2000);
    expect(await big.getByRole("checkbox", { name: "file-1999.txt" }).count()).toBe(1);
    expect(await big.getByRole("checkbox", { name: "file-2000.txt" }).count()).toBe(0);
  });
});

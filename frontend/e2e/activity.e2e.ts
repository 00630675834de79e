// The activity panel as a person uses it, against the real core: paging
// through a long log, one refresh per burst of events, the chips, Clear,
// resolving a seeded and a real conflict, and the export with its file.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp, shownToasts as toasts } from "./harness";

// One host and browser for the file: each test starts from an empty log and
// reads only the calls its own page load made.
let app: Awaited<ReturnType<typeof openApp>>;
let firstCall = 0;

beforeAll(async () => {
  app = await openApp();
});

afterAll(async () => {
  await app?.close();
});

const GOLDEN_EXPORT = join(__dirname, "golden", "activity-export-1200.json");
const EXPORT_TIME = new Date("2026-12-14T17:39:24.123Z");

// `count` entries, newest first, a second apart, with fixed ids and times.
function entries(count: number, level = (n: number) => "info") {
  return Array.from({ length: count }, (_, n) => ({
    id: `entry-${String(n).padStart(4, "0")}`,
    timestamp: new Date(Date.UTC(2026, 11, 14, 12, 0, 0) - n * 1000).toISOString(),
    level: level(n),
    category: "sync",
    title: `Entry ${n}`,
  }));
}

async function start(seed: object = {}, options: { clock?: Date } = {}) {
  const { host, page } = app;
  // Away from the page first, so no refresh of the last test's page lands in this one.
  await page.goto("about:blank");
  await host.control("POST", "clear", {});
  await invoke("logs_clear");
  await host.control("POST", "seed", seed);
  if (options.clock) await page.clock.setFixedTime(options.clock);
  firstCall = (await host.calls()).length;
  await page.goto(host.url);
  await page.getByRole("button", { name: "Show activity" }).click();
  return app;
}

async function calls() {
  return (await app.host.calls()).slice(firstCall);
}

// A command as the page sends it, from the test (the host takes the page's origin).
async function invoke(cmd: string, args: object = {}): Promise<any> {
  const response = await fetch(`${app.host.url}__invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Origin: `http://127.0.0.1:${app.host.port}` },
    body: JSON.stringify({ cmd, args: JSON.stringify(args) }),
  });
  return response.json();
}

async function heldEvents(page: Page): Promise<number> {
  return page.evaluate(() => {
    const root = document.querySelector("#app") as unknown as { __vue_app__: any };
    return root.__vue_app__.config.globalProperties.$pinia._s.get("activity").events.length;
  });
}

async function queries(limit = 100): Promise<unknown[]> {
  return (await calls()).filter((c) => c.cmd === "logs_query" && (c.args as any).limit === limit).map((c) => c.args);
}

// The pages after the first, which only scrolling the panel asks for.
async function olderPages(): Promise<unknown[]> {
  return (await queries()).filter((args) => (args as { offset: number }).offset > 0);
}

async function callCount(cmd: string): Promise<number> {
  return (await calls()).filter((c) => c.cmd === cmd).length;
}

function entryRows(page: Page) {
  return page.getByRole("list", { name: "Activity entries" }).getByRole("listitem");
}

async function scrollToEnd(page: Page) {
  await entryRows(page).first().hover();
  await page.mouse.wheel(0, 100_000);
}

describe("paging through the log", () => {
  it("shows 250 entries a page of 100 at a time as the list scrolls, then offers no more", async () => {
    const { page } = await start({ activity: entries(250) });
    await expect.poll(() => entryRows(page).count()).toBe(80);
    // The Home view loads the first page too; only the panel pages on.
    expect(await queries()).toContainEqual({ limit: 100, offset: 0 });
    expect(await olderPages()).toEqual([]);
    await expect.poll(() => heldEvents(page)).toBe(100);

    await scrollToEnd(page);
    await expect.poll(() => olderPages()).toEqual([{ limit: 100, offset: 100 }]);
    await expect.poll(() => heldEvents(page)).toBe(200);
    await scrollToEnd(page);
    await expect
      .poll(() => olderPages())
      .toEqual([
        { limit: 100, offset: 100 },
        { limit: 100, offset: 200 },
      ]);
    await expect.poll(() => heldEvents(page)).toBe(250);
    for (let i = 0; i < 4; i += 1) await scrollToEnd(page);
    await expect.poll(() => entryRows(page).count()).toBe(250);
    expect(await page.getByRole("button", { name: "Load older events" }).count()).toBe(0);
    expect(await page.getByText("Entry 249", { exact: true }).isVisible()).toBe(true);
    expect(await olderPages()).toHaveLength(2);
  });

  it("never holds more than 300 entries of a log of 1,000", async () => {
    const { page } = await start({ activity: entries(1000) });
    await expect.poll(() => heldEvents(page)).toBe(100);
    for (const held of [200, 300]) {
      await scrollToEnd(page);
      await expect.poll(() => heldEvents(page)).toBe(held);
    }
    for (let i = 0; i < 6; i += 1) await scrollToEnd(page);
    await expect.poll(() => entryRows(page).count()).toBe(300);
    expect(await heldEvents(page)).toBe(300);
    expect(await olderPages()).toHaveLength(2);
    expect(await page.getByRole("button", { name: "Load older events" }).count()).toBe(0);
  });
});

describe("refreshing and filtering", () => {
  it("refreshes once for a burst of 20 events, and filters, empties and clears the log", async () => {
    const { host, page } = await start({
      activity: entries(6, (n) => ["info", "warning", "error"][n % 3]),
    });
    await expect.poll(() => entryRows(page).count()).toBe(6);
    await page.waitForTimeout(500);
    const before = { logs: await callCount("logs_query"), conflicts: await callCount("sync_list_conflicts") };
    await Promise.all(Array.from({ length: 20 }, () => host.control("POST", "emit", { name: "activity:changed" })));
    // One refresh, once it has come, and no second one after it.
    await expect.poll(() => callCount("logs_query")).toBe(before.logs + 1);
    await expect.poll(() => callCount("sync_list_conflicts")).toBe(before.conflicts + 1);
    await page.waitForTimeout(1000);
    expect(await callCount("logs_query")).toBe(before.logs + 1);
    expect(await callCount("sync_list_conflicts")).toBe(before.conflicts + 1);

    await page.getByRole("button", { name: "Errors" }).click();
    expect(await entryRows(page).allInnerTexts()).toEqual([
      expect.stringContaining("Entry 2"),
      expect.stringContaining("Entry 5"),
    ]);
    await page.getByRole("button", { name: "All", exact: true }).click();
    await expect.poll(() => entryRows(page).count()).toBe(6);

    await page.getByRole("button", { name: "Clear all events" }).click();
    await page.getByText("All is quiet").waitFor();
    expect(await invoke("logs_query", { limit: 100, offset: 0 })).toEqual({ ok: [] });
    // Nothing to export or clear in an empty log.
    expect(await page.getByRole("button", { name: "Export activity" }).count()).toBe(0);
  });
});

describe("an entry's tooltip", () => {
  it("names each file of a failed sync and its error once the pointer has rested on the row", async () => {
    const { page } = await start({
      activity: [
        {
          level: "error",
          title: "Sync Failed",
          syncPairId: "pair-9",
          detail: "2 operation(s) failed: docs/report.pdf (upload): permission denied; old.txt: file vanished",
        },
      ],
    });
    const row = entryRows(page).first();
    await row.hover();
    await page.waitForTimeout(1000);
    expect(await page.getByRole("tooltip").count()).toBe(0);
    const tooltip = page.getByRole("tooltip");
    await tooltip.waitFor();
    const lines = (await tooltip.innerText()).split("\n").map((line) => line.trim()).filter(Boolean);
    expect(lines[0]).toBe("sync");
    expect(lines.slice(lines.indexOf("Failed"))).toEqual([
      "Failed",
      "2",
      "File",
      "docs/report.pdf (upload)",
      "Error",
      "permission denied",
      "File 2",
      "old.txt",
      "Error 2",
      "file vanished",
      "Sync Pair",
      "pair-9",
    ]);
    await page.mouse.move(5, 5);
    await tooltip.waitFor({ state: "detached" });
  });
});

describe("exporting the log", () => {
  it("exports 1,200 entries as JSON in pages of 500 into the chosen file, and TXT and HTML as they should read", async () => {
    const log: Record<string, string>[] = entries(1200);
    log[0] = { ...log[0], title: `Upload of <a & b> "quoted" it's` };
    log[1] = {
      ...log[1],
      level: "error",
      title: "Sync Failed",
      detail: "2 operation(s) failed: a.txt (upload): denied; b.txt: gone\nsecond line",
      accountId: "account-1",
      syncPairId: "pair-1",
      relatedBatchId: "batch-1",
    };
    log[2] = { ...log[2], level: "warning", category: "file_change", title: "Local file created", detail: "notes/a.md" };
    const { host, page } = await start({ activity: log }, { clock: EXPORT_TIME });
    const folder = join(host.home, "exports");
    const chosen = join(folder, "activity.json");
    await host.control("POST", "dialog", { answer: chosen });

    await page.getByRole("button", { name: "Export activity" }).click();
    await page.getByRole("menuitem", { name: "JSON" }).click();
    await expect.poll(() => toasts(page)).toContain("Activity exported / 1200 events exported as JSON.");
    expect(await queries(500)).toEqual([
      { limit: 500, offset: 0 },
      { limit: 500, offset: 500 },
      { limit: 500, offset: 1000 },
    ]);
    const [request] = await host.control("GET", "dialog");
    expect(request).toMatchObject({
      save: true,
      title: "Export activity as JSON",
      defaultPath: "tolvaren-activity-2026-12-14T17-39-24-123Z.json",
      filters: [{ name: "JSON", extensions: ["json"] }],
    });
    const written = readFileSync(chosen, "utf8");
    if (process.env.TOLVAREN_UPDATE_GOLDEN) writeFileSync(GOLDEN_EXPORT, written);
    expect(written).toBe(readFileSync(GOLDEN_EXPORT, "utf8"));

    // A cancelled dialog: no file, no toast, no export call.
    const exportsBefore = await callCount("logs_export");
    const pagesBefore = (await queries(500)).length;
    await page.getByRole("button", { name: "Export activity" }).click();
    await page.getByRole("menuitem", { name: "TXT" }).click();
    await expect.poll(async () => (await host.control("GET", "dialog")).length).toBe(2);
    await page.waitForTimeout(500);
    expect(await callCount("logs_export")).toBe(exportsBefore);
    expect(await queries(500)).toHaveLength(pagesBefore);
    // The first export's toast may still be there; no second one came.
    expect((await toasts(page)).filter((t) => t.startsWith("Activity exported")).length).toBeLessThanOrEqual(1);

    const html = join(folder, "activity.html");
    await host.control("POST", "dialog", { answer: html });
    await page.getByRole("button", { name: "Export activity" }).click();
    await page.getByRole("menuitem", { name: "HTML" }).click();
    await expect.poll(() => existsSync(html)).toBe(true);
    expect(readFileSync(html, "utf8")).toContain(
      "<td>Upload of &lt;a &amp; b&gt; &quot;quoted&quot; it&#39;s</td>",
    );
    expect((await host.control("GET", "dialog"))[2].filters).toEqual([{ name: "HTML", extensions: ["html"] }]);

    const txt = join(folder, "activity.txt");
    await host.control("POST", "dialog", { answer: txt });
    await page.getByRole("button", { name: "Export activity" }).click();
    await page.getByRole("menuitem", { name: "TXT" }).click();
    await expect.poll(() => existsSync(txt)).toBe(true);
    const text = readFileSync(txt, "utf8");
    expect(text.split("\n").slice(0, 17)).toEqual([
      "[2026-12-14T12:00:00.000Z] INFO · sync",
      `Title: Upload of <a & b> "quoted" it's`,
      "---",
      "[2026-12-14T11:59:59.000Z] ERROR · sync",
      "Title: Sync Failed",
      "Detail: 2 operation(s) failed: a.txt (upload): denied; b.txt: gone",
      "second line",
      "Account ID: account-1",
      "Sync Pair ID: pair-1",
      "Batch ID: batch-1",
      "---",
      "[2026-12-14T11:59:58.000Z] WARNING · file_change",
      "Title: Local file created",
      "Detail: notes/a.md",
      "---",
      "[2026-12-14T11:59:57.000Z] INFO · sync",
      "Title: Entry 3",
    ]);
    expect(text.endsWith("---")).toBe(true);

    // The log emptied between the menu and the fetch: an empty TXT file.
    const empty = join(folder, "empty.txt");
    await host.control("POST", "answer", { command: "logs_query", value: [], times: 1 });
    await host.control("POST", "dialog", { answer: empty });
    await page.getByRole("button", { name: "Export activity" }).click();
    await page.getByRole("menuitem", { name: "TXT" }).click();
    await expect.poll(() => toasts(page)).toContain("Activity exported / 0 events exported as TXT.");
    expect(readFileSync(empty, "utf8")).toBe("");
  });
});

// Last: the pairs these tests make go on syncing on their own schedule.
describe("conflicts", () => {
  const localHash = "0123456789abcdef0123456789abcdef01234567";

  it("shows a seeded conflict, keeps it when the choice fails, and stores Keep Local", async () => {
    const { host, page } = await start({
      accounts: [{ name: "Home Box" }],
      pairs: [{ id: "pair-1", account: "Home Box" }],
      conflicts: [
        {
          syncPairId: "pair-1",
          relativePath: "notes/plan.md",
          localSize: 1536,
          localHash,
          localModTime: "2026-12-14T09:05:00Z",
          remoteSize: 900,
          remoteHash: "abc123",
          remoteModTime: "2026-12-14T10:15:00Z",
        },
      ],
    });
    // The Home view's way in: a request through the ui store opens the first conflict.
    await page.evaluate(() => {
      const root = document.querySelector("#app") as unknown as { __vue_app__: any };
      root.__vue_app__.config.globalProperties.$pinia._s.get("ui").showActivityTab("conflicts");
    });
    const dialog = page.getByRole("dialog", { name: "Resolve Conflict" });
    await dialog.getByText("notes/plan.md").waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    expect(await page.getByRole("button", { name: "Conflicts" }).getAttribute("aria-pressed")).toBe("true");

    await page.getByRole("button", { name: "notes/plan.md" }).click();
    const rows = await dialog.getByRole("row").allInnerTexts();
    expect(rows.map((row) => row.split("\t").map((cell) => cell.trim()))).toEqual([
      ["", "Local", "Remote"],
      ["Size", "1.5 KB", "900 B"],
      [expect.stringMatching(/^Modified$/), expect.stringMatching(/Dec.*\d\d:05/), expect.stringMatching(/Dec.*\d\d:15/)],
      ["Hash", "012345...234567", "abc123"],
    ]);
    await dialog.getByRole("button", { name: "View Diff" }).click();
    await expect.poll(() => toasts(page)).toContain("Diff viewer coming in V2");

    await host.control("POST", "fail", { command: "sync_resolve_conflict", error: "database is locked", times: 1 });
    await dialog.getByRole("button", { name: "Keep Local" }).click();
    await expect.poll(() => toasts(page)).toContain("Could not resolve conflict / Your choice was not applied. Please try again.");
    expect(await dialog.isVisible()).toBe(true);
    expect((await invoke("sync_list_conflicts")).ok).toHaveLength(1);

    await dialog.getByRole("button", { name: "Keep Local" }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByText("No conflicts").waitFor();
    const resolutions = (await calls()).filter((c) => c.cmd === "sync_resolve_conflict").map((c) => c.args);
    expect(resolutions.at(-1)).toEqual({ conflictId: expect.any(String), resolution: "keep_local" });
    expect((await invoke("sync_list_conflicts")).ok).toEqual([]);
  });

  it("resolves a real conflict as Keep Remote, and the next sync brings the remote bytes home", async () => {
    const { host, page } = app;
    await page.goto("about:blank");
    await host.control("POST", "clear", {});
    const seeded = await host.control("POST", "seed", {
      settings: { watcherDebounceSecs: "3600" },
      accounts: [{ name: "Cloud Drive" }],
      pairs: [{ account: "Cloud Drive", conflictResolution: "ask" }],
    });
    const pair = seeded.pairs[0];
    const localFile = join(pair.localPath, "both.txt");
    writeFileSync(localFile, "edited on this computer");
    writeFileSync(join(host.home, "remote", "both.txt"), "edited in the cloud");
    await page.goto(host.url);
    await page.getByRole("button", { name: "Show activity" }).click();
    const plan = await invoke("sync_start", { pairId: pair.id });
    expect(plan.ok?.conflicts).toHaveLength(1);

    await page.getByRole("button", { name: "Conflicts" }).click();
    await page.getByRole("button", { name: "both.txt" }).click();
    await page.getByRole("dialog", { name: "Resolve Conflict" }).getByRole("button", { name: "Keep Remote" }).click();
    await page.getByText("No conflicts").waitFor();

    const next = await invoke("sync_start", { pairId: pair.id });
    expect(next.ok.conflicts).toEqual([]);
    expect(await invoke("sync_execute", { batchId: next.ok.batchId })).toEqual({ ok: null });
    await expect.poll(() => readFileSync(localFile, "utf8"), { timeout: 30_000 }).toBe("edited in the cloud");
    // The run's own entry comes last; the panel shows it once the run ended.
    await page.getByRole("button", { name: "All", exact: true }).click();
    // Other pairs sync on their own schedule too: open every batch.
    const batches = page.getByRole("button", { name: /^Sync batch/ });
    await batches.first().waitFor({ timeout: 30_000 });
    for (const batch of await batches.all()) await batch.click();
    await page.getByRole("list", { name: /^Sync batch/ }).getByText(/^Sync complete · ↑0 ↓1/).first().waitFor();
  });
});

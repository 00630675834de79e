// The Home view as a person reads it, against the real back end: the
// greeting by the page's clock, the conflict alert and its Review button,
// the overview and one row per account from the stored accounts, pairs,
// activity and conflicts, and how a pause and a running sync show.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { Browser, Host } from "./harness";

// 2026-01-05 in the machine's own time zone, which the browser shares.
function localTime(hour: number, minute = 0): Date {
  return new Date(2026, 0, 5, hour, minute);
}

let host: Host;
let browser: Browser | undefined;
let workPairId = "";

beforeAll(async () => {
  host = await Host.start();
  const stored = await host.control("POST", "seed", {
    accounts: [
      { name: "Work", provider: "drive" },
      { name: "Photos", provider: "s3", status: "error" },
      { name: "Archive", provider: "b2" },
    ],
    pairs: [{ account: "Work" }, { account: "Work", isActive: false }, { account: "Photos" }],
  });
  const [work, photos] = stored.accounts;
  workPairId = stored.pairs[0].id;
  const at = (hour: number, minute: number) => localTime(hour, minute).toISOString();
  await host.control("POST", "seed", {
    activity: [
      {
        category: "sync",
        accountId: work.id,
        title: "Sync Applied: 3 change(s)",
        detail:
          "Local side: +1 created, ~1 updated, -0 deleted, r0 renamed\nRemote side: +1 created, ~0 updated, -0 deleted, r0 renamed",
        timestamp: at(8, 50),
      },
      { category: "sync", accountId: photos.id, title: "Sync started", detail: "Syncing 1234 files...", timestamp: at(6, 0) },
    ],
    // On the inactive pair: the scheduler's first pass scans the active ones
    // and, finding no such file, would clear a conflict seeded on them.
    conflicts: [{ syncPairId: stored.pairs[1].id, relativePath: "holiday.jpg" }],
  });
});

afterEach(async () => {
  await browser?.close();
  browser = undefined;
});

afterAll(async () => {
  await host?.close();
});

async function openAt(time: Date): Promise<Page> {
  browser = await Browser.open();
  const { page } = browser;
  await page.clock.install({ time });
  await page.goto(host.url);
  await page.getByRole("region", { name: "Account sync summaries" }).getByRole("listitem").first().waitFor();
  return page;
}

async function rows(page: Page): Promise<string[]> {
  const items = page.getByRole("region", { name: "Account sync summaries" }).getByRole("listitem");
  return (await items.allInnerTexts()).map((text) => text.replace(/\s+/g, " ").trim());
}

describe("the Home view", () => {
  it("greets by the morning clock, names the conflict and lists the accounts latest sync first", async () => {
    const page = await openAt(localTime(9));
    await page.getByRole("heading", { name: "Good morning" }).waitFor();
    await page.getByText("A sync conflict needs your decision").waitFor();
    const alert = page.getByRole("alert").filter({ hasText: "sync conflict" });
    expect(await alert.innerText()).toContain("1 sync conflict needs resolution");

    const overview = (await page.getByRole("definition").allInnerTexts()).join(" | ");
    expect(overview).toBe("3 | 3 | 2 | 10 min ago");
    expect(await page.getByRole("heading", { name: /Sync scope/ }).innerText()).toMatch(/Sync scope\s*67% active/);
    expect(await rows(page)).toEqual([
      "Work Google Drive 1 / 2 folders 3 files touched Healthy 10 min ago",
      `Photos Amazon S3 1 / 1 folders ${(1234).toLocaleString("en")} files touched Error 3h ago`,
      "Archive Backblaze B2 0 / 0 folders Healthy No sync yet",
    ]);

    await alert.getByRole("button", { name: "Review" }).click();
    const tab = page.getByRole("button", { name: "Hide activity" });
    expect(await tab.getAttribute("aria-expanded")).toBe("true");
    // The panel opens on its conflicts with the first one's resolver open.
    await page.getByRole("dialog", { name: "Resolve Conflict" }).waitFor();
    expect(await page.getByRole("button", { name: "Conflicts" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("greets by the evening clock", async () => {
    const page = await openAt(localTime(18));
    await page.getByRole("heading", { name: "Good evening" }).waitFor();
  });

  it("with the global pause stored reads Paused, offers Resume all, and shows a running sync even so", async () => {
    await host.control("POST", "seed", { settings: { syncGlobalPaused: "true" } });
    const page = await openAt(localTime(9));
    await page.getByRole("button", { name: "Resume all" }).waitFor();
    await expect.poll(() => rows(page)).toEqual([
      expect.stringMatching(/ Paused 10 min ago$/),
      expect.stringMatching(/ Error 3h ago$/),
      expect.stringMatching(/ Paused No sync yet$/),
    ]);

    await host.control("POST", "emit", {
      name: "sync:progress",
      payload: { batchId: "batch-e2e", syncPairId: workPairId, completed: 1, total: 4, currentFile: "a.txt", speed: 10 },
    });
    await expect.poll(async () => (await rows(page))[0]).toContain("Syncing");
  });
});

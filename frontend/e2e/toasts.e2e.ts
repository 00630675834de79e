// The toast stack under the stored limit: the oldest toasts give way and a
// summary counts them; closing the summary starts the count again.
import { afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp, shownToasts } from "./harness";

let app: Awaited<ReturnType<typeof openApp>> | undefined;

afterEach(async () => {
  await app?.close();
  app = undefined;
});

// No core event raises a toast yet, so the test asks the page's own `ui`
// store, as a component would.
async function showToasts(page: Page, titles: string[]): Promise<void> {
  await page.evaluate((list) => {
    const root = document.querySelector("#app") as unknown as { __vue_app__: any };
    const ui = root.__vue_app__.config.globalProperties.$pinia._s.get("ui");
    for (const title of list) ui.showToast({ level: "info", title, duration: 0 });
  }, titles);
}

async function openWithStoredLimit(limit: string): Promise<Page> {
  app = await openApp();
  await app.host.control("POST", "seed", { settings: { maxActiveNotifications: limit } });
  const { page } = app;
  await page.goto(app.host.url);
  await page.getByRole("button", { name: "Show activity" }).waitFor();
  // The limit is read when a toast is shown: wait until the stored one is in.
  await expect
    .poll(() =>
      page.evaluate(() => {
        const root = document.querySelector("#app") as unknown as { __vue_app__: any };
        return root.__vue_app__.config.globalProperties.$pinia._s.get("settings")?.settings.maxActiveNotifications;
      }),
    )
    .toBe(Number(limit));
  return page;
}

const six = ["Toast 1", "Toast 2", "Toast 3", "Toast 4", "Toast 5", "Toast 6"];

describe("toasts", () => {
  it.each([
    { limit: "4", shown: ["Toast 3", "Toast 4", "Toast 5", "Toast 6"], summary: "+2 earlier / 2 notifications were compacted" },
    { limit: "2", shown: ["Toast 5", "Toast 6"], summary: "+4 earlier / 4 notifications were compacted" },
  ])("with the limit stored as $limit, six toasts leave the newest and a summary", async ({ limit, shown, summary }) => {
    const page = await openWithStoredLimit(limit);
    await showToasts(page, six);
    expect(await shownToasts(page)).toEqual([...shown, summary]);
  });

  it("starts counting again once the summary is closed", async () => {
    const page = await openWithStoredLimit("4");
    await showToasts(page, six);
    await page.getByRole("status").filter({ hasText: "+2 earlier" }).getByRole("button", { name: "Close notification" }).click();
    await expect.poll(() => shownToasts(page)).toEqual(["Toast 3", "Toast 4", "Toast 5", "Toast 6"]);

    await showToasts(page, ["Toast 7"]);
    expect(await shownToasts(page)).toEqual([
      "Toast 4",
      "Toast 5",
      "Toast 6",
      "Toast 7",
      "+1 earlier / 1 notification was compacted",
    ]);
  });
});

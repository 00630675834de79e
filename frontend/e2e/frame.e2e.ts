// The frame as a person first sees it: the settings asked for first, the
// activity column's tab and width, and the page's background in both schemes.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { openApp } from "./harness";

let app: Awaited<ReturnType<typeof openApp>>;

beforeEach(async () => {
  app = await openApp({ viewport: { width: 1050, height: 800 } });
  await app.page.goto(app.host.url);
  await app.page.getByRole("banner").getByText("Tolvaren", { exact: true }).waitFor();
});

afterEach(async () => {
  await app?.close();
});

describe("the frame", () => {
  // The panels load their own lists as they mount; the start-up steps that
  // read settings wait for them.
  it("asks the core for the stored settings before its start-up update check", async () => {
    const commands = async () => (await app.host.calls()).map((call) => call.cmd);
    await expect.poll(async () => (await commands()).includes("update_check")).toBe(true);
    const sent = await commands();
    expect(sent).toContain("settings_get_all");
    expect(sent.indexOf("settings_get_all")).toBeLessThan(sent.indexOf("update_check"));
  });

  it("opens the activity column from its tab, 30% of the window within 320 to 420 px", async () => {
    const { page } = app;
    const tab = page.getByRole("button", { name: "Show activity" });
    expect(await tab.getAttribute("aria-expanded")).toBe("false");

    await tab.click();
    const open = page.getByRole("button", { name: "Hide activity" });
    expect(await open.getAttribute("aria-expanded")).toBe("true");
    const column = page.getByRole("complementary", { name: "Activity" });
    // Below 1067 px the floor holds, above 1400 px the ceiling.
    for (const [windowWidth, columnWidth] of [
      [1050, 320],
      [1200, 360],
      [1300, 390],
      [1600, 420],
    ]) {
      await page.setViewportSize({ width: windowWidth, height: 800 });
      // The column slides to its width.
      await expect
        .poll(async () => Math.round((await column.boundingBox())?.width ?? 0))
        .toBe(columnWidth);
    }

    await open.click();
    const closed = page.getByRole("button", { name: "Show activity" });
    expect(await closed.getAttribute("aria-expanded")).toBe("false");
  });

  it("paints the page in the light or dark colour scheme of the system", async () => {
    const { page } = app;
    for (const [scheme, background] of [
      ["light", "rgb(250, 249, 247)"],
      ["dark", "rgb(26, 26, 26)"],
    ] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    }
  });
});

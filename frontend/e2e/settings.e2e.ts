// The page when the core cannot give it the settings: it shows its frame on
// the defaults and says so only in the console; a core that never answers is
// given up after the command limit of 30 s (the page's clock, run forward).
import { afterEach, describe, expect, it } from "vitest";
import { openApp } from "./harness";

let app: Awaited<ReturnType<typeof openApp>> | undefined;

afterEach(async () => {
  await app?.close();
  app = undefined;
});

async function consoleHas(type: string, text: string): Promise<boolean> {
  return (await app!.browser.consoleLines(type)).some((line) => line.includes(text));
}

describe("loading the settings", () => {
  it("falls back to the defaults with a console warning and no toast when the core fails", async () => {
    app = await openApp();
    await app.host.control("POST", "fail", { command: "settings_get_all", error: "database is locked" });
    await app.page.goto(app.host.url);

    await expect.poll(() => consoleHas("warning", "loadSettings failed, using defaults")).toBe(true);
    expect(await consoleHas("warning", "database is locked")).toBe(true);
    await app.page.getByRole("banner").getByText("Tolvaren", { exact: true }).waitFor();
    await app.page.getByRole("button", { name: "Show activity" }).waitFor();
    // A toast would have been shown beside the warning.
    await app.page.waitForTimeout(300);
    expect(await app.page.getByRole("status").count()).toBe(0);
  });

  it("gives up on a core that does not answer after 30 s, not sooner", async () => {
    app = await openApp();
    const { host, page } = app;
    // Longer than the test: the host answers only when it ends.
    await host.control("POST", "delay", { command: "settings_get_all", ms: 600_000 });
    // Paused from the start, so only the test moves the page's time.
    const start = new Date("2026-01-05T09:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1_000));
    await page.goto(host.url);
    await expect.poll(async () => (await host.calls()).some((call) => call.cmd === "settings_get_all")).toBe(true);
    const timeout = "'settings_get_all' did not respond within 30s";

    await page.clock.runFor(29_900);
    expect(await consoleHas("error", timeout)).toBe(false);
    await page.clock.runFor(200);
    await expect.poll(() => consoleHas("error", timeout)).toBe(true);
    await expect.poll(() => consoleHas("warning", "loadSettings failed, using defaults")).toBe(true);
    await page.getByRole("button", { name: "Show activity" }).waitFor();
  });
});

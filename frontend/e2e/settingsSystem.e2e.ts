// The settings that reach past the page, in Chromium against the real back
// end: the reset and the autostart entry of the scratch home, the shell
// alias in its profile, and the clipboard.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp } from "./harness";
import { type App, checked, invoke, openSettingsOn, toastTexts } from "./settingsHelpers";

describe("resetting all settings", () => {
  let app: App;
  beforeAll(async () => {
    app = await openApp();
  });
  afterAll(async () => {
    await app.close();
  });
  const entry = () => join(app.host.home, ".config", "autostart", "tolvaren.desktop");

  async function reset(page: Page): Promise<void> {
    await page.getByRole("button", { name: "Reset to defaults" }).click();
    await page.getByText("All settings will be restored to their default values.").waitFor();
    await page.getByRole("button", { name: "Reset all settings" }).click();
  }

  it.each([
    { entryBefore: false, stored: "false" },
    { entryBefore: true, stored: "true" },
  ])("keeps launch at login as the autostart entry has it ($entryBefore) and turns the debug log off", async ({ entryBefore, stored }) => {
    const { page } = app;
    await app.host.control("POST", "seed", { settings: { debugLogEnabled: "true", watcherDebounceSecs: "12" } });
    await openSettingsOn(page, app.host.url, "General");
    await expect.poll(() => checked(page, "Launch at startup")).toBe(String(existsSync(entry())));
    if (existsSync(entry()) !== entryBefore) await page.getByRole("checkbox", { name: "Launch at startup" }).click();
    await expect.poll(() => existsSync(entry())).toBe(entryBefore);

    await reset(page);
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Settings reset");
    expect(await page.getByText("All settings will be restored to their default values.").count()).toBe(0);
    expect((await invoke(page, "settings_get_all")).ok).toEqual({ launchAtStartup: stored, debugLogEnabled: "false" });
    expect(existsSync(entry())).toBe(entryBefore);
    expect(await checked(page, "Launch at startup")).toBe(stored);
  });

  it("keeps the confirmation open when the reset fails", async () => {
    const { page } = app;
    await app.host.control("POST", "fail", { command: "settings_reset_all", error: "database is locked", times: 1 });
    await openSettingsOn(page, app.host.url, "General");
    await reset(page);
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Reset failed");
    expect((await toastTexts(page)).join("|")).toContain("Could not reset settings. Please try again.");
    expect(await page.getByText("All settings will be restored to their default values.").isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Reset all settings" }).isEnabled()).toBe(true);
  });
});

describe("the command-line tab", () => {
  let app: App;
  beforeAll(async () => {
    app = await openApp({ permissions: ["clipboard-read", "clipboard-write"] });
  });
  afterAll(async () => {
    await app.close();
  });

  it("shows the install line, installs the alias into the shell profile and copies a line for 1.5 s", async () => {
    const { page } = app;
    const start = new Date("2026-01-05T09:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
    await openSettingsOn(page, app.host.url, "CLI");
    const exePath = (await invoke(page, "cli_get_exe_path")).ok as string;
    const installLine = page.locator(".cli-tab__command").first();
    await expect.poll(() => installLine.innerText()).toBe(`${exePath} install`);

    await page.getByRole("button", { name: "Install Automatically" }).click();
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("CLI alias installed");
    const profile = readFileSync(join(app.host.home, ".bashrc"), "utf8");
    expect(profile).toContain("# Tolvaren CLI");
    expect(profile).toContain(exePath);

    const copy = page.getByRole("button", { name: "Copy tolvaren list-pairs" });
    await copy.click();
    await expect.poll(() => copy.innerText()).toBe("Copied");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("tolvaren list-pairs");
    await page.clock.runFor(1400);
    expect(await copy.innerText()).toBe("Copied");
    await page.clock.runFor(200);
    await expect.poll(() => copy.innerText()).toBe("Copy");
  });
});

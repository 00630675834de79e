// The settings overlay and its tabs, clicked and read as a person does, in
// Chromium against the real back end: what each control stores and what the
// screens read back from the core (the trash, the countdowns, the logs).
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Request } from "playwright-core";
import { openApp } from "./harness";
import { type App, callCount, callsSince, checked, invoke, openSettingsOn, storedSince, toastTexts } from "./settingsHelpers";

describe("the settings overlay", () => {
  let app: App;
  beforeAll(async () => {
    app = await openApp();
  });
  afterAll(async () => {
    await app.close();
  });

  it("opens from the title bar on Sync, lists its two groups and closes on Escape", async () => {
    const { page } = app;
    await page.goto(app.host.url);
    await page.getByRole("button", { name: "Sync settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.waitFor();
    expect(await page.getByRole("tab", { selected: true }).innerText()).toBe("Sync");
    expect(await dialog.getByRole("heading", { level: 2 }).innerText()).toBe("Sync");
    const nav = await page
      .getByRole("tablist", { name: "Settings sections" })
      .locator(":scope > div, :scope > button")
      .allTextContents();
    expect(nav.map((text) => text.trim())).toEqual([
      "Essentials", "General", "Notifications", "Sync", "Safety", "Recovery",
      "Advanced", "Bandwidth", "Performance", "Logs", "Advanced", "CLI", "About",
    ]);
    // An open list inside the overlay takes the first Escape for itself.
    await page.getByRole("tab", { name: "Notifications" }).click();
    await page.getByRole("combobox", { name: "Sync error" }).click();
    await page.keyboard.press("Escape");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await dialog.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it("shows Mixed for differing notification modes and stores Off under all five in row order", async () => {
    const { page } = app;
    await app.host.control("POST", "seed", {
      settings: { notifyOnSyncStart: "system", notifyOnSyncComplete: "both", notifyOnConflict: "inapp" },
    });
    await openSettingsOn(page, app.host.url, "Notifications");
    const master = page.getByRole("combobox", { name: "All notifications" });
    expect(await master.innerText()).toBe("Mixed");
    expect(await page.getByRole("combobox", { name: "Sync started" }).innerText()).toBe("System");

    // The five go out at once, so they may reach the core in any order: the
    // order is read where the page sends them.
    const sent: string[][] = [];
    const record = (request: Request) => {
      const call = request.url().endsWith("/__invoke") ? request.postDataJSON() : null;
      if (call?.cmd === "settings_update") {
        const args = JSON.parse(call.args);
        sent.push([args.key, args.value]);
      }
    };
    page.on("request", record);
    await master.click();
    await page.getByRole("option", { name: "Off", exact: true }).click();
    const keys = ["notifyOnSyncStart", "notifyOnSyncComplete", "notifyOnSyncError", "notifyOnConflict", "notifyOnRecovery"];
    await expect.poll(() => sent).toEqual(keys.map((key) => [key, "off"]));
    page.off("request", record);
    expect(await master.innerText()).toBe("Off");
    // Stored, not only shown: a reload reads them back.
    await openSettingsOn(page, app.host.url, "Notifications");
    expect(await page.getByRole("combobox", { name: "All notifications" }).innerText()).toBe("Off");
  });

  it("sends a test notification to the desktop and as a toast", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Notifications");
    const from = await callCount(app);
    await page.getByRole("button", { name: "Send test notification" }).click();
    await expect
      .poll(() => callsSince(app, from, "notify_send_linux"))
      .toEqual([{ title: "Notifications are working", body: "In-app and system notifications are set up correctly." }]);
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Notifications are working");
    await expect.poll(() => app.host.control("GET", "notifications")).toContainEqual({
      title: "Notifications are working",
      body: "In-app and system notifications are set up correctly.",
    });
  });

  it("stores a preset's values in order, Custom alone, and applies custom edits only on request", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Performance");
    let from = await callCount(app);
    await page.getByRole("button", { name: "Balance", exact: true }).click();
    await expect.poll(() => storedSince(app, from)).toEqual([
      ["performanceProfile", "Balance"],
      ["remoteCheckIntervalMs", "40000"],
      ["jobPollIntervalMs", "8000"],
      ["watcherDebounceSecs", "40"],
      ["watchdogHealthIntervalSecs", "300"],
    ]);

    from = await callCount(app);
    await page.getByRole("button", { name: "Custom", exact: true }).click();
    const apply = page.getByRole("button", { name: "Apply changes" });
    await apply.waitFor();
    // The profile alone, once it has arrived, and nothing after it.
    await expect.poll(() => storedSince(app, from)).toEqual([["performanceProfile", "Custom"]]);
    await page.waitForTimeout(300);
    expect(await storedSince(app, from)).toEqual([["performanceProfile", "Custom"]]);
    expect(await apply.isDisabled()).toBe(true);
    // Each row explains itself on a resting pointer.
    await page.getByRole("button", { name: /^How often to check rclone's progress/ }).hover();
    const tooltip = page.getByRole("tooltip");
    await tooltip.waitFor();
    expect((await tooltip.locator(".info-tooltip__paragraph").allInnerTexts()).map((text) => text.slice(0, 30))).toEqual([
      "How often to check rclone's pr",
      "Not the same as Remote Check I",
      "Profile defaults: Power Saving",
    ]);
    await page.mouse.move(0, 0);
    await expect.poll(() => tooltip.count()).toBe(0);

    const transfers = page.getByRole("spinbutton", { name: "Transfers (Concurrent)" });
    await transfers.fill("8");
    await transfers.press("Tab");
    expect(await apply.isEnabled()).toBe(true);
    await page.waitForTimeout(200);
    expect(await storedSince(app, from)).toEqual([["performanceProfile", "Custom"]]);
    await apply.click();
    await expect.poll(() => storedSince(app, from)).toEqual([
      ["performanceProfile", "Custom"],
      ["customTransfers", "8"],
      ["customCheckers", "4"],
      ["customTpsLimit", "10"],
      ["remoteCheckIntervalMs", "40000"],
      ["jobPollIntervalMs", "8000"],
      ["watcherDebounceSecs", "40"],
      ["watchdogHealthIntervalSecs", "300"],
      ["customBufferSize", "16M"],
    ]);
    await expect.poll(() => apply.isDisabled()).toBe(true);
  });

  it("reads the live countdowns and follows them while the tab is shown", async () => {
    const { page } = app;
    const countdowns = (health: number, pairs: Record<string, number> = {}) => ({
      watchdogHealthNextSec: health,
      watchdogMemoryNextSec: 0,
      watchdogLogNextSec: 30,
      activeSyncsNextSec: pairs,
      watcherDebouncesNextSec: pairs,
    });
    const rows = async () =>
      (await page.getByRole("region", { name: "Live Background Tasks" }).locator("tbody tr").allInnerTexts()).map(
        (row) => row.replace(/\s+/g, " ").trim(),
      );
    // The real core first: its health check counts down from its interval.
    await openSettingsOn(page, app.host.url, "Performance");
    await expect.poll(async () => (await rows())[0]).toMatch(/^Daemon Health Check (\d+m )?\d+s$/);

    await app.host.control("POST", "answer", { command: "performance_get_countdowns", value: countdowns(125) });
    await expect.poll(rows).toEqual(["Daemon Health Check 2m 5s", "Daemon Memory Check Now", "Polled Sync Folders None"]);
    // The next poll brings a new answer without a reload; a pair the page
    // does not know is named by its id.
    await app.host.control("POST", "answer", {
      command: "performance_get_countdowns",
      value: countdowns(59, { "pair-gone": 61 }),
    });
    await expect.poll(rows, { timeout: 5000 }).toEqual([
      "Daemon Health Check 59s",
      "Daemon Memory Check Now",
      "Background Sync: pair-gone 1m 1s",
      "Watcher Debounce: pair-gone 1m 1s",
    ]);
    await app.host.control("POST", "clear");
  });

  it("shows the trash's and the version history's sizes and opens the trash folder", async () => {
    const { page } = app;
    const trash = join(app.host.home, ".tolvaren-trash");
    mkdirSync(join(trash, "2026-01-05"), { recursive: true });
    writeFileSync(join(trash, "2026-01-05", "report.txt"), Buffer.alloc(1536, "x"));
    await openSettingsOn(page, app.host.url, "Recovery");
    const sizes = page.locator(".recovery-tab__sizes");
    await sizes.waitFor();
    expect((await sizes.innerText()).split("\n").filter(Boolean)).toEqual([
      "Total size (Archive)", "1.5 KB", "Total size (Version History)", "0 B",
    ]);
    const archive = page.getByRole("group", { name: "Archive location" });
    expect(await archive.innerText()).toContain(trash);
    await archive.getByRole("button", { name: "Open folder" }).click();
    await expect.poll(() => app.host.control("GET", "opened")).toContainEqual(expect.arrayContaining([trash]));

    // Chosen again, the tab reads the sizes again.
    writeFileSync(join(trash, "2026-01-05", "more.txt"), Buffer.alloc(1536, "y"));
    await page.getByRole("tab", { name: "Safety" }).click();
    await page.getByRole("tab", { name: "Recovery" }).click();
    await expect.poll(() => sizes.innerText()).toContain("3 KB");
  });

  it("shows a failed recovery load's text in the error colour", async () => {
    const { page } = app;
    await app.host.control("POST", "fail", { command: "safety_trash_info", error: "Permission denied", times: 1 });
    await openSettingsOn(page, app.host.url, "Recovery");
    const error = page.getByText("Permission denied", { exact: true });
    await error.waitFor();
    const colours = await error.evaluate((element) => [
      getComputedStyle(element).color,
      getComputedStyle(document.documentElement).getPropertyValue("--tol-status-error").trim(),
    ]);
    expect(colours).toEqual(["rgb(176, 112, 112)", "#b07070"]);
    expect(await page.getByText("Total size (Archive)").count()).toBe(0);
  });

  it("keeps the debug log export off while the log is off and clears the logs on a second click", async () => {
    const { page } = app;
    await app.host.control("POST", "seed", { activity: [{ title: "Old entry" }, { title: "Older entry" }] });
    await openSettingsOn(page, app.host.url, "Logs");
    const exportButton = page.getByRole("button", { name: "Export debug log (.log)" });
    expect(await exportButton.isDisabled()).toBe(true);
    await page.getByRole("checkbox", { name: "Enable debug log generator" }).click();
    await expect.poll(() => exportButton.isEnabled()).toBe(true);
    await page.getByRole("checkbox", { name: "Enable debug log generator" }).click();
    await expect.poll(() => exportButton.isDisabled()).toBe(true);

    expect((await invoke(page, "logs_query", {})).ok.length).toBe(2);
    const from = await callCount(app);
    await page.getByRole("button", { name: "Clear logs" }).click();
    await page.getByRole("button", { name: "Confirm clear?" }).waitFor();
    await page.waitForTimeout(200);
    expect(await callsSince(app, from, "logs_clear")).toEqual([]);
    await page.getByRole("button", { name: "Confirm clear?" }).click();
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Logs cleared");
    expect((await invoke(page, "logs_query", {})).ok).toEqual([]);
    expect(await page.getByRole("button", { name: "Clear logs" }).isVisible()).toBe(true);
    await expect.poll(() => page.getByLabel("Current log file size", { exact: true }).innerText()).toBe("0 B");
  });

  it("follows the tray's launch-at-login switch and shows the versions in About", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "General");
    // The scratch home has no autostart entry: the switch shows the system's state.
    await expect.poll(() => checked(page, "Launch at startup")).toBe("false");
    await page.getByRole("checkbox", { name: "Launch at startup" }).click();
    const entry = join(app.host.home, ".config", "autostart", "tolvaren.desktop");
    await expect.poll(() => existsSync(entry)).toBe(true);
    expect(await checked(page, "Launch at startup")).toBe("true");
    await app.host.control("POST", "emit", { name: "settings:changed", payload: { key: "launchAtStartup", value: "false" } });
    await expect.poll(() => checked(page, "Launch at startup")).toBe("false");

    await page.getByRole("tab", { name: "About" }).click();
    const versions = page.getByRole("region", { name: "Technology Versions" });
    await versions.waitFor();
    expect(await versions.innerText()).toMatch(/SQLite\s+3\.\d+\.\d+/);
    const database = await page.getByRole("region", { name: "Database" }).innerText();
    expect(database).toMatch(/sync-state schema\s+v\d+/);
    expect(database).toMatch(/logs schema\s+v\d+/);
    expect(database).toContain(join(app.host.home, ".local", "share"));
  });
});

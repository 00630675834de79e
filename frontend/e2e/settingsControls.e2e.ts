// The settings controls one by one, in Chromium against the real back end:
// what each stores (as the exact text the core reads), what it refuses to
// store before the user asks, and the screens' answers to a failing core.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp } from "./harness";
import { type App, callCount, callsSince, invoke, openSettingsOn, storedSince, toastTexts } from "./settingsHelpers";

describe("the settings controls", () => {
  let app: App;
  beforeAll(async () => {
    app = await openApp();
  });
  afterAll(async () => {
    await app.close();
  });

  it("shows an update from the check with its packages, and a failed check as a toast and in red", async () => {
    const { page } = app;
    await app.host.control("POST", "answer", {
      command: "update_check",
      value: {
        platform: "Linux",
        currentVersion: "5.7.0",
        updateAvailable: true,
        latestVersion: "5.8.0",
        releaseNotes: "Faster scans.",
      },
    });
    await openSettingsOn(page, app.host.url, "General");
    const card = page.getByRole("region", { name: "Updates" });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect.poll(() => card.innerText()).toContain("A newer version is available for download.");
    const text = await card.innerText();
    expect(text).toMatch(/Current version\s+5\.7\.0/);
    expect(text).toMatch(/Latest version\s+5\.8\.0/);
    expect(text).toContain("Faster scans.");
    for (const name of ["Download AppImage for Linux", "Download DEB for Linux", "Download RPM for Linux"]) {
      expect(await page.getByRole("button", { name }).isEnabled()).toBe(true);
    }
    await page.getByRole("button", { name: "Download DEB for Linux" }).click();
    await expect.poll(() => app.host.control("GET", "opened")).toContainEqual(["https://tolvaren.app/download"]);

    await app.host.control("POST", "fail", { command: "update_check", error: "Update server unreachable" });
    await page.getByRole("button", { name: "Check for updates" }).click();
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Update check failed");
    expect((await toastTexts(page)).join("|")).toContain("Update server unreachable");
    const error = card.getByText("Update server unreachable", { exact: true });
    expect(await error.evaluate((element) => getComputedStyle(element).color)).toBe("rgb(176, 112, 112)");
    await app.host.control("POST", "clear");
  });

  it("stores the ignore patterns as typed when the field is left, and the default list on request", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Sync");
    const patterns = page.getByRole("textbox", { name: "Ignore Patterns" });
    let from = await callCount(app);
    await patterns.fill("*.iso\nscratch/**");
    await page.waitForTimeout(200);
    expect(await storedSince(app, from)).toEqual([]);
    await page.getByRole("button", { name: "Reset to default list" }).focus();
    await expect.poll(() => storedSince(app, from)).toEqual([["syncIgnorePatterns", "*.iso\nscratch/**"]]);

    from = await callCount(app);
    await page.getByRole("button", { name: "Reset to default list" }).click();
    await expect.poll(async () => (await storedSince(app, from)).length).toBe(1);
    const [[, stored]] = await storedSince(app, from);
    expect(stored.split(",")).toHaveLength(96);
    expect(stored.startsWith(".DS_Store,Thumbs.db,")).toBe(true);
    expect(stored.endsWith(",.history/**")).toBe(true);
    expect(await patterns.inputValue()).toBe(stored);

    await page.getByRole("checkbox", { name: "Ignore system, package, and build artifacts" }).click();
    await expect.poll(() => patterns.isDisabled()).toBe(true);
  });

  it("stores a deletion guard as typed, outside the field's bounds too, and warns when the archive is off", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Safety");
    await page.getByText("No recent sync batch to undo.").waitFor();
    const guard = page.getByRole("spinbutton", { name: "Deletion guard" });
    const from = await callCount(app);
    for (const typed of ["0", "20000"]) {
      await guard.fill(typed);
      await guard.press("Tab");
    }
    await expect.poll(() => storedSince(app, from)).toEqual([
      ["globalMaxDeletionGuard", "0"],
      ["globalMaxDeletionGuard", "20000"],
    ]);
    await page.getByText("Block sync if more than 20000 files would be deleted").waitFor();

    expect(await page.getByRole("alert").count()).toBe(0);
    await page.getByRole("checkbox", { name: "Enable safety archive" }).click();
    expect(await page.getByRole("alert").innerText()).toContain("Safety archive is disabled");
    expect(await page.getByRole("spinbutton", { name: "Keep deleted files for" }).isDisabled()).toBe(true);
  });

  it("stores every step the upload slider passes and reads 0 as Unlimited", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Bandwidth");
    expect(await page.getByText("Maximum upload speed. Currently:").innerText()).toContain("Unlimited");
    const slider = page.getByRole("slider", { name: "Upload limit" });
    const from = await callCount(app);
    await slider.focus();
    for (let step = 0; step < 8; ++step) await page.keyboard.press("ArrowRight");
    await expect
      .poll(() => storedSince(app, from))
      .toEqual([128, 256, 384, 512, 640, 768, 896, 1024].map((value) => ["uploadLimitKBps", String(value)]));
    expect(await page.getByText("Maximum upload speed. Currently:").innerText()).toContain("1024 KB/s");
    await page.keyboard.press("Home");
    await expect.poll(() => page.getByText("Maximum upload speed. Currently:").innerText()).toContain("Unlimited");
  });

  it("switches the hash algorithm with a click on either button", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Advanced");
    const from = await callCount(app);
    const blake3 = page.getByRole("button", { name: "BLAKE3" });
    expect(await blake3.getAttribute("aria-pressed")).toBe("true");
    await blake3.click();
    await expect.poll(() => storedSince(app, from)).toEqual([["hashAlgorithm", "xxhash"]]);
    expect(await page.getByRole("button", { name: "xxHash" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("shows no choice for a pair's unknown profile override and stores Global as none", async () => {
    const { page } = app;
    const seeded = await app.host.control("POST", "seed", {
      accounts: [{ name: "Work Drive" }],
      pairs: [{ account: "Work Drive", performanceProfile: "Custom" }],
    });
    const pair = seeded.pairs[0];
    await openSettingsOn(page, app.host.url, "Performance");
    const label = pair.localPath.split("/").pop();
    const override = page.getByRole("combobox", { name: `Profile override of ${label}` });
    await override.waitFor();
    expect((await override.innerText()).trim()).toBe("");
    const from = await callCount(app);
    await override.click();
    await page.getByRole("option", { name: "Use Global Settings" }).click();
    await expect
      .poll(() => callsSince(app, from, "sync_pair_update"))
      .toEqual([{ id: pair.id, updates: { performanceProfile: null } }]);
    await expect.poll(() => override.innerText()).toBe("Use Global Settings");
    const stored = (await invoke(page, "sync_pair_list", { accountId: null })).ok.find((p: any) => p.id === pair.id);
    expect(stored.performanceProfile ?? null).toBeNull();
  });

  it("exports the debug log where the dialog points and ends silently when it is cancelled", async () => {
    const { page } = app;
    await openSettingsOn(page, app.host.url, "Logs");
    await page.getByRole("checkbox", { name: "Enable debug log generator" }).click();
    const exportButton = page.getByRole("button", { name: "Export debug log (.log)" });
    await expect.poll(() => exportButton.isEnabled()).toBe(true);

    const target = join(app.host.home, "exported-debug.log");
    await app.host.control("POST", "dialog", { answer: target });
    await exportButton.click();
    await expect.poll(async () => (await toastTexts(page)).join("|")).toContain("Debug log exported");
    const [request] = (await app.host.control("GET", "dialog")).slice(-1);
    expect(request).toMatchObject({ save: true, title: "Export debug log" });
    expect(request.defaultPath).toMatch(/^tolvaren-debug-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.log$/);
    expect(existsSync(target)).toBe(true);

    const from = await callCount(app);
    await app.host.control("POST", "dialog", { answer: null });
    await exportButton.click();
    await expect.poll(async () => (await app.host.control("GET", "dialog")).length).toBe(2);
    await page.waitForTimeout(300);
    expect(await callsSince(app, from, "logs_export_debug")).toEqual([]);
    expect((await toastTexts(page)).filter((text) => text.includes("Export failed"))).toEqual([]);
    await page.getByRole("checkbox", { name: "Enable debug log generator" }).click();
  });

  it("falls back to the bare command when the program's path is unknown, and says when About cannot load", async () => {
    const { page } = app;
    await app.host.control("POST", "fail", { command: "cli_get_exe_path", error: "no /proc", times: 1 });
    await openSettingsOn(page, app.host.url, "CLI");
    // The bare command also shows before the answer: read it once the failure came back.
    const warned = async () => (await app.browser.consoleLines("warning")).join("\n");
    await expect.poll(warned).toContain("cli_get_exe_path failed");
    expect(await page.locator(".cli-tab__command").first().innerText()).toBe("tolvaren install");

    await app.host.control("POST", "fail", { command: "settings_system_info", error: "database is locked", times: 1 });
    await page.getByRole("tab", { name: "About" }).click();
    await page.getByText("Could not load system information right now.").waitFor();
  });
});

// What the settings screens' browser tests share: the page's own way to the
// core, opening the overlay on a tab, and reading the calls and toasts.
import type { Page } from "playwright-core";
import type { openApp } from "./harness";

export type App = Awaited<ReturnType<typeof openApp>>;

// The page's own way to the core, for what a test checks beside the screen.
export async function invoke(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<any> {
  return page.evaluate(
    async ({ cmd, args }) => {
      const response = await fetch("/__invoke", { method: "POST", body: JSON.stringify({ cmd, args: JSON.stringify(args) }) });
      return response.json();
    },
    { cmd, args },
  );
}

export async function openSettingsOn(page: Page, url: string, tab: string): Promise<void> {
  await page.goto(url);
  await page.getByRole("button", { name: "Sync settings" }).click();
  await page.getByRole("tablist", { name: "Settings sections" }).getByRole("tab", { name: tab, exact: true }).click();
  await page.getByRole("tabpanel").getByRole("heading", { name: tab, exact: true }).waitFor();
}

// The calls of one command after the first `from`, as [key, value] for settings.
export async function callsSince(app: App, from: number, cmd: string): Promise<any[]> {
  return (await app.host.calls()).slice(from).filter((call) => call.cmd === cmd).map((call) => call.args);
}
export async function storedSince(app: App, from: number): Promise<string[][]> {
  return (await callsSince(app, from, "settings_update")).map((args) => [args.key, args.value]);
}
export const callCount = async (app: App) => (await app.host.calls()).length;

export const toastTexts = (page: Page) => page.getByRole("status").allInnerTexts();
export const checked = (page: Page, name: string) => page.getByRole("checkbox", { name }).getAttribute("aria-checked");


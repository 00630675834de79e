// The accounts sidebar and the add-account dialog as a person uses them,
// against the real back end: the menu of an account, renaming, pausing and
// removing it, and adding accounts, an SFTP one against a real
// `rclone serve sftp` on loopback.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openApp } from "./harness";

type App = Awaited<ReturnType<typeof openApp>>;

function sidebar(page: Page): Locator {
  return page.getByRole("navigation", { name: "Accounts" });
}

function account(page: Page, name: string): Locator {
  return sidebar(page).getByRole("button", { name, exact: true });
}

async function openMenu(page: Page, name: string): Promise<Locator> {
  await account(page, name).click({ button: "right" });
  const menu = page.getByRole("menu", { name: `${name} actions` });
  await menu.waitFor();
  return menu;
}

async function callsOf(app: App, cmd: string): Promise<unknown[]> {
  return (await app.host.calls()).filter((call) => call.cmd === cmd).map((call) => call.args);
}

// A command sent from the page the way the page sends it (the bridge takes
// only its own page's messages), for reading the core's state.
async function invoke(app: App, cmd: string, args: Record<string, unknown> = {}): Promise<any> {
  const reply = await app.page.evaluate(
    async ([cmd, args]) => {
      const response = await fetch("/__invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args: JSON.stringify(args) }),
      });
      return response.json();
    },
    [cmd, args] as const,
  );
  if (reply.error !== undefined) throw new Error(reply.error);
  return reply.ok;
}

async function openWith(seed: Record<string, unknown>): Promise<App> {
  const app = await openApp();
  await app.host.control("POST", "seed", seed);
  await app.page.goto(app.host.url);
  await sidebar(app.page).getByRole("heading", { name: "Accounts" }).waitFor();
  return app;
}

describe("the accounts sidebar", () => {
  let app: App;
  beforeAll(async () => {
    app = await openWith({
      accounts: [
        { name: "Work", provider: "drive" },
        { name: "Bucket", provider: "s3" },
        { name: "Personal", provider: "drive" },
      ],
      pairs: [{ account: "Work" }],
    });
  });
  afterAll(async () => {
    await app?.close();
  });

  it("shows one group per provider in the order each first appears", async () => {
    const groups = sidebar(app.page).getByRole("region");
    await expect.poll(() => groups.count()).toBe(2);
    expect(await groups.getByRole("heading").allTextContents()).toEqual(["Google Drive", "Amazon S3"]);
    expect(await groups.nth(0).getByRole("button").allTextContents()).toEqual(
      expect.arrayContaining([expect.stringContaining("Work"), expect.stringContaining("Personal")]),
    );
    expect(await account(app.page, "Work").textContent()).toContain("Never");
  });

  it("offers Rename, Pause and Remove on a right click and closes on the next click", async () => {
    const menu = await openMenu(app.page, "Work");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Rename", "Pause", "Remove"]);
    await app.page.getByRole("heading", { name: "Accounts" }).click();
    await menu.waitFor({ state: "detached" });
  });

  it("renames with the trimmed text on Enter, sends nothing on Escape and keeps the name when the core fails", async () => {
    const { page } = app;
    const field = () => sidebar(page).getByRole("textbox", { name: "Account name" });

    await (await openMenu(page, "Bucket")).getByRole("menuitem", { name: "Rename" }).click();
    expect(await field().inputValue()).toBe("Bucket");
    // All of the name is selected, so typing replaces it.
    await field().pressSequentially("  Work 2 ");
    await field().press("Enter");
    await account(page, "Work 2").waitFor();
    expect(await callsOf(app, "account_rename")).toEqual([{ id: expect.any(String), newName: "Work 2" }]);

    await (await openMenu(page, "Work 2")).getByRole("menuitem", { name: "Rename" }).click();
    await field().fill("Something else");
    await field().press("Escape");
    await field().waitFor({ state: "detached" });
    await account(page, "Work 2").waitFor();
    expect(await callsOf(app, "account_rename")).toHaveLength(1);

    await app.host.control("POST", "fail", { command: "account_rename", error: "database is locked", times: 1 });
    await (await openMenu(page, "Work 2")).getByRole("menuitem", { name: "Rename" }).click();
    await field().fill("Never stored");
    await field().press("Enter");
    await expect.poll(async () => (await callsOf(app, "account_rename")).length).toBe(2);
    await account(page, "Work 2").waitFor();
    expect(await account(page, "Never stored").count()).toBe(0);
  });

  it("pauses an account and then offers to resume it", async () => {
    const { page } = app;
    await (await openMenu(page, "Personal")).getByRole("menuitem", { name: "Pause" }).click();
    await account(page, "Personal").getByRole("img", { name: "idle" }).waitFor();
    const menu = await openMenu(page, "Personal");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Rename", "Resume", "Remove"]);
    await menu.getByRole("menuitem", { name: "Resume" }).click();
    await account(page, "Personal").getByRole("img", { name: "ok" }).waitFor();
    expect((await invoke(app, "account_list")).map((a: any) => a.status)).toEqual(["idle", "idle", "idle"]);
  });

  it("removes the selected account and its pairs after the confirmation, leaving the Explorer switch disabled", async () => {
    const { page } = app;
    const [work] = (await invoke(app, "account_list")).filter((a: any) => a.name === "Work");
    expect(await invoke(app, "sync_pair_list", { accountId: work.id })).toHaveLength(1);
    await account(page, "Work").click();
    await page.getByText("Browsing Work").waitFor();
    // Choosing the account already chosen keeps the view the user went back to.
    await page.getByRole("button", { name: "Home", exact: true }).click();
    await account(page, "Work").click();
    await page.waitForTimeout(200);
    await page.getByText("Dashboard overview").waitFor();
    await page.getByRole("button", { name: "Explorer" }).click();
    await page.getByText("Browsing Work").waitFor();

    await (await openMenu(page, "Work")).getByRole("menuitem", { name: "Remove" }).click();
    const dialog = page.getByRole("dialog", { name: "Remove account?" });
    expect(await dialog.textContent()).toContain(
      "This will remove Work and all its sync pairs. Local files will not be deleted.",
    );
    await dialog.getByRole("button", { name: "Remove" }).click();
    await dialog.waitFor({ state: "detached" });
    await account(page, "Work").waitFor({ state: "detached" });

    const left = (await invoke(app, "account_list")).map((a: any) => a.id);
    expect(left).toHaveLength(2);
    expect(left).not.toContain(work.id);
    expect(await invoke(app, "sync_pair_list", { accountId: work.id })).toEqual([]);
    await page.getByText("Select an account to browse folders").waitFor();
    expect(await page.getByRole("button", { name: "Explorer" }).isDisabled()).toBe(true);
  });
});

// A free port on loopback, for a server the test starts.
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

// `rclone serve sftp` of a scratch folder with a throw-away login.
async function startSftp(): Promise<{ port: number; user: string; pass: string; stop: () => void }> {
  const root = mkdtempSync(join(tmpdir(), "tolvaren-sftp-"));
  const port = await freePort();
  const user = "alice";
  const pass = `pw-${Math.random().toString(36).slice(2)}`;
  mkdirSync(join(root, "files"));
  const child: ChildProcess = spawn(
    "rclone",
    [
      "serve",
      "sftp",
      join(root, "files"),
      "--addr",
      `127.0.0.1:${port}`,
      "--config",
      join(root, "rclone.conf"),
      "--cache-dir",
      join(root, "cache"),
    ],
    { env: { ...process.env, RCLONE_USER: user, RCLONE_PASS: pass }, stdio: ["ignore", "ignore", "pipe"] },
  );
  let output = "";
  await new Promise<void>((resolve, reject) => {
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (text: string) => {
      output += text;
      if (output.includes("SFTP server listening")) resolve();
    });
    child.once("exit", (code) => reject(new Error(`rclone serve sftp ended (${code}): ${output}`)));
  });
  return {
    port,
    user,
    pass,
    stop() {
      child.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    },
  };
}

describe("the add-account dialog", () => {
  let app: App;
  beforeAll(async () => {
    app = await openWith({});
  });
  afterAll(async () => {
    await app?.close();
  });

  const dialog = () => app.page.getByRole("dialog");

  async function chooseProvider(name: string) {
    await sidebar(app.page).getByRole("button", { name: "Add account" }).click();
    await app.page.getByRole("dialog", { name: "Add Account" }).waitFor();
    await dialog().getByRole("button", { name: new RegExp(`^(OAuth|Manual)\\s*${name}`) }).click();
    await dialog().getByText(`Connect ${name}`).waitFor();
  }

  async function close() {
    await app.page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
  }

  it("starts with no accounts and lists the fourteen providers with their sign-in badges", async () => {
    await sidebar(app.page).getByText("No accounts yet. Add one to get started.").waitFor();
    await sidebar(app.page).getByRole("button", { name: "Add account" }).click();
    const cards = dialog().getByRole("button");
    await expect.poll(() => cards.count()).toBe(14);
    const texts = await cards.allTextContents();
    expect(texts[0]).toMatch(/^OAuth\s*Google Drive\s*Google Workspace storage$/);
    expect(texts[13]).toMatch(/^Manual\s*SFTP\s*Secure file transfer server$/);
    await close();
  });

  it("keeps the chosen provider when opened again before the closed dialog was cleared", async () => {
    const { page } = app;
    // The page's timers wait for the test, so the clear-out set going by the
    // close is still pending when the dialog opens again.
    await page.clock.install();
    await page.reload();
    await page.clock.pauseAt(Date.now() + 60_000);
    await sidebar(page).getByRole("button", { name: "Add account" }).click();
    await page.getByRole("dialog", { name: "Add Account" }).waitFor();
    await page.keyboard.press("Escape");
    await sidebar(page).getByRole("button", { name: "Add account" }).click();
    await dialog().getByRole("button", { name: /^Manual\s*SFTP/ }).click();
    await dialog().getByText("Connect SFTP").waitFor();
    await page.clock.runFor(1000);
    expect(await dialog().getByText("Connect SFTP").isVisible()).toBe(true);
    await page.clock.resume();
    await close();
  });

  it("enables Connect for S3 only with keys, region and bucket, and sends the trimmed name and its remote name", async () => {
    const { page } = app;
    await chooseProvider("Amazon S3");
    const connect = dialog().getByRole("button", { name: "Connect" });
    await dialog().getByLabel("Account Name").fill("  My  Work Drive ");
    const fields: [string, string][] = [
      ["Access Key", "AKIA-E2E"],
      ["Secret Key", "secret-e2e"],
      ["Region", "eu-west-1"],
      ["Bucket", "my-bucket"],
    ];
    for (const [label, value] of fields) {
      expect(await connect.isDisabled()).toBe(true);
      await dialog().getByLabel(label).fill(value);
    }
    expect(await connect.isDisabled()).toBe(false);
    await dialog().getByLabel("Region").fill("");
    expect(await connect.isDisabled()).toBe(true);
    await dialog().getByLabel("Region").fill("eu-west-1");

    await connect.click();
    await dialog().getByText("Account added successfully!").waitFor();
    expect(await callsOf(app, "account_add")).toEqual([
      {
        provider: "s3",
        name: "My  Work Drive",
        rcloneRemoteName: "my-work-drive",
        providerParams: { access_key_id: "AKIA-E2E", secret_access_key: "secret-e2e", region: "eu-west-1" },
      },
    ]);
    await dialog().getByRole("button", { name: "Done" }).click();
    await account(page, "My  Work Drive").waitFor();
    expect(await account(page, "My  Work Drive").getAttribute("aria-current")).toBeNull();
  });

  it("adds an SFTP server; a wrong password shows the core's reason under the form and keeps what was typed", async () => {
    const sftp = await startSftp();
    try {
      await chooseProvider("SFTP");
      const form = dialog();
      expect(await form.getByLabel("Port").inputValue()).toBe("22");
      await form.getByLabel("Account Name").fill("Home server");
      await form.getByLabel("Host").fill("127.0.0.1");
      await form.getByLabel("Port").fill(String(sftp.port));
      await form.getByLabel("Username").fill(sftp.user);
      await form.getByLabel("Password").fill("not-the-password");
      await form.getByRole("button", { name: "Connect" }).click();

      const error = form.getByRole("alert");
      await error.waitFor({ timeout: 30_000 });
      expect(await error.textContent()).toMatch(/^Failed to connect: .*unable to authenticate/);
      expect(await form.getByLabel("Account Name").inputValue()).toBe("Home server");
      expect(await form.getByLabel("Host").inputValue()).toBe("127.0.0.1");
      expect(await form.getByLabel("Port").inputValue()).toBe(String(sftp.port));
      expect(await form.getByLabel("Username").inputValue()).toBe(sftp.user);
      expect(await form.getByLabel("Password").inputValue()).toBe("not-the-password");
      expect(await account(app.page, "Home server").count()).toBe(0);

      await form.getByLabel("Password").fill(sftp.pass);
      await form.getByRole("button", { name: "Connect" }).click();
      await form.getByText("Account added successfully!").waitFor({ timeout: 30_000 });
      await form.getByRole("button", { name: "Done" }).click();
      await account(app.page, "Home server").waitFor();
      const groups = await sidebar(app.page).getByRole("region").getByRole("heading").allTextContents();
      expect(groups).toEqual(["Amazon S3", "SFTP"]);
      const stored = (await invoke(app, "account_list")).find((a: any) => a.name === "Home server");
      expect(stored).toMatchObject({ provider: "sftp", rcloneRemoteName: "home-server", status: "idle" });
    } finally {
      sftp.stop();
    }
  });

  it("shows the fallback text for an empty error, and is empty again when opened after closing", async () => {
    await app.host.control("POST", "fail", { command: "account_add", error: "", times: 1 });
    await chooseProvider("Dropbox");
    await dialog().getByText("When you click Connect, your browser will open to authorize access.", { exact: false }).waitFor();
    await dialog().getByLabel("Account Name").fill("Team");
    await dialog().getByRole("button", { name: "Connect" }).click();
    expect(await dialog().getByRole("alert").textContent()).toBe("Failed to add account. Check credentials and try again.");

    // Back forgets the provider and the error, not the name.
    await dialog().getByRole("button", { name: "Back" }).click();
    await dialog().getByRole("button", { name: /Dropbox/ }).click();
    expect(await dialog().getByLabel("Account Name").inputValue()).toBe("Team");
    expect(await dialog().getByRole("alert").count()).toBe(0);

    await close();
    await app.page.waitForTimeout(300);
    await chooseProvider("Dropbox");
    expect(await dialog().getByLabel("Account Name").inputValue()).toBe("");
    await close();
  });

  it("with the global pause stored, shows an idle account with the idle dot and offers Resume", async () => {
    await app.host.control("POST", "seed", { settings: { syncGlobalPaused: "true" } });
    await app.page.reload();
    await account(app.page, "Home server").getByRole("img", { name: "idle" }).waitFor();
    const menu = await openMenu(app.page, "Home server");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Rename", "Resume", "Remove"]);
  });
});

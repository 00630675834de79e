// The end-to-end host and the browser, as each test starts them: a host of
// its own (a scratch home, the real application, a real rclone) and a fresh
// Chromium profile, both ended by `close()`.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type BrowserContext, type ConsoleMessage, type Page } from "playwright-core";

const FRONTEND = resolve(__dirname, "..");

function hostProgram(): string {
  const path = process.env.TOLVAREN_E2E_HOST ?? join(FRONTEND, "..", "build", "tests", "e2e", "tolvaren-e2e-host");
  if (!existsSync(path)) throw new Error(`No end-to-end host at ${path}: build it (make build) or set TOLVAREN_E2E_HOST`);
  return path;
}

// Debian's chromium: CHROMIUM names it, else the first on PATH.
function chromiumProgram(): string {
  const named = process.env.CHROMIUM;
  if (named) return named;
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(folder, name);
      if (folder && existsSync(candidate)) return candidate;
    }
  }
  throw new Error("No chromium on PATH: install Debian's chromium or set CHROMIUM");
}

const CHROMIUM_FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface HostOptions {
  seedAccounts?: string[];
}

export class Host {
  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    readonly port: number,
    readonly home: string,
    private readonly log: string[],
  ) {}

  static async start(options: HostOptions = {}): Promise<Host> {
    const args = (options.seedAccounts ?? []).flatMap((name) => ["--seed-account", name]);
    // Standard input stays a pipe: the host ends when it closes.
    const child = spawn(hostProgram(), args, { stdio: ["pipe", "pipe", "pipe"] });
    const log: string[] = [];
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text: string) => log.push(text));
    const ready = await new Promise<{ port: number; home: string }>((resolvePromise, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.once("line", (line) => resolvePromise(JSON.parse(line)));
      child.once("exit", (code) => reject(new Error(`The host ended (${code}) before it was ready:\n${log.join("")}`)));
    });
    return new Host(child, ready.port, ready.home, log);
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  // One test control (see tests/e2e/e2e_host.h); rejects on a refusal.
  async control(method: "GET" | "POST", name: string, body?: unknown): Promise<any> {
    const response = await fetch(`${this.url}__test/${name}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`Test control ${name}: ${answer.error}`);
    return answer;
  }

  calls(): Promise<{ cmd: string; args: unknown }[]> {
    return this.control("GET", "calls");
  }

  output(): string {
    return this.log.join("");
  }

  async close(): Promise<void> {
    if (this.child.exitCode !== null) return;
    const ended = new Promise<void>((resolvePromise) => this.child.once("exit", () => resolvePromise()));
    this.child.stdin.end();
    const stopping = setTimeout(() => this.child.kill("SIGTERM"), 15_000);
    await ended;
    clearTimeout(stopping);
  }
}

export class Browser {
  readonly console: ConsoleMessage[] = [];

  private constructor(
    private readonly context: BrowserContext,
    readonly page: Page,
    private readonly profile: string,
  ) {
    page.on("console", (message) => this.console.push(message));
  }

  // `permissions`: what the page may use without asking ("clipboard-read", ...).
  static async open(viewport = { width: 1050, height: 800 }, permissions: string[] = []): Promise<Browser> {
    const profile = mkdtempSync(join(tmpdir(), "tolvaren-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumProgram(),
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport,
      permissions,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    return new Browser(context, page, profile);
  }

  // Console lines of one level ("warning", "error", ...), each as its text
  // followed by the JSON of its data arguments, so a test can find a text
  // that the page logged inside an object.
  async consoleLines(type: string): Promise<string[]> {
    const lines: string[] = [];
    for (const message of this.console.filter((m) => m.type() === type)) {
      const values = await Promise.all(message.args().map((arg) => arg.jsonValue().catch(() => null)));
      lines.push([message.text(), ...values.slice(1).map((value) => JSON.stringify(value))].join(" "));
    }
    return lines;
  }

  async close(): Promise<void> {
    await this.context.close();
    rmSync(this.profile, { recursive: true, force: true });
  }
}

// A host and a browser for one test.
export async function openApp(
  options: HostOptions & { viewport?: { width: number; height: number }; permissions?: string[] } = {},
) {
  const host = await Host.start(options);
  const browser = await Browser.open(options.viewport, options.permissions);
  return {
    host,
    browser,
    page: browser.page,
    async close() {
      await browser.close();
      await host.close();
    },
  };
}

// Each toast on the page as its lines of text joined by " / ", without the
// icon font's glyphs, in the order they are shown.
export async function shownToasts(page: Page): Promise<string[]> {
  return (await page.getByRole("status").allInnerTexts()).map((text) =>
    text
      .replace(/[\u{E000}-\u{F8FF}\u{F0000}-\u{FFFFD}]/gu, "")
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "")
      .join(" / "),
  );
}

import { DEFAULT_INVOKE_TIMEOUT_MS } from "./constants";
import { uiLog } from "./log";
import { transport } from "./transport";

export class InvokeTimeoutError extends Error {
  constructor(command: string, timeoutMs: number) {
    super(`'${command}' did not respond within ${timeoutMs / 1000}s`);
    this.name = "InvokeTimeoutError";
  }
}

export interface InvokeOptions {
  // 0 waits as long as the command takes (a sync's plan or apply).
  timeoutMs?: number;
}

// The text a failure is reported with: an error's message, the core's own
// error text, or else whatever was thrown as JSON.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// A command that misses its limit is not cancelled: the core finishes it and
// its late answer is dropped, so callers treat the time-out as any failure.
export async function invokeCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  source = "invoke",
  options: InvokeOptions = {},
): Promise<T> {
  const timeoutMs = options.timeoutMs ?? DEFAULT_INVOKE_TIMEOUT_MS;
  uiLog.debug(source, "invoke:start", { command, args });
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const call = transport().invoke(command, args);
    const answer =
      timeoutMs > 0
        ? await Promise.race([
            call,
            new Promise<never>((_, reject) => {
              timer = setTimeout(() => reject(new InvokeTimeoutError(command, timeoutMs)), timeoutMs);
            }),
          ])
        : await call;
    uiLog.debug(source, "invoke:success", { command });
    return answer as T;
  } catch (error) {
    uiLog.error(source, "invoke:error", { command, error: errorText(error) });
    throw error;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

// For the few commands that bypass the wrapper: no limit and no log lines.
export function invokeDirect<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

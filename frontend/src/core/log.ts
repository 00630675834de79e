// The page's console lines: "[{ISO time}] [{source}] {message}". Debug lines
// appear only while the user has switched the debug log on, so a normal
// session's console stays readable.

export type LogLevel = "debug" | "info" | "warn" | "error";

// Supplied by the settings store once it exists; until then, and whenever it
// cannot be read, debug lines are dropped.
let debugEnabled: () => boolean = () => false;

export function setDebugLogSource(read: () => boolean): void {
  debugEnabled = read;
}

function write(level: LogLevel, source: string, message: string, data?: unknown): void {
  if (level === "debug") {
    try {
      if (!debugEnabled()) return;
    } catch {
      return;
    }
  }
  const line = `[${new Date().toISOString()}] [${source}] ${message}`;
  if (data === undefined) console[level](line);
  else console[level](line, data);
}

export const uiLog = {
  debug: (source: string, message: string, data?: unknown) => write("debug", source, message, data),
  info: (source: string, message: string, data?: unknown) => write("info", source, message, data),
  warn: (source: string, message: string, data?: unknown) => write("warn", source, message, data),
  error: (source: string, message: string, data?: unknown) => write("error", source, message, data),
};

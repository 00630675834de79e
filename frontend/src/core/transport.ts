// The one place that knows how a command reaches the core and how the core's
// app events reach the page. In the application's window, WebKit's script
// message handler "tolvaren" answers each message and the shell calls
// `window.__tolvaren_event(name, payload)` for every event the page listens
// to. In a plain browser (the end-to-end test host) the same messages go over
// HTTP: POST /__invoke, and every app event as server-sent events on /__events.

export type EventHandler = (payload: unknown) => void;
export type Unsubscribe = () => Promise<void>;

export interface Transport {
  // Resolves to the command's answer; rejects with the core's error text.
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  subscribe(event: string, handler: EventHandler): Promise<Unsubscribe>;
}

// The page message both the window and the test host take: the arguments
// travel as JSON text, as the shell's handler reads them.
interface PageMessage {
  cmd: string;
  args: string;
}

interface WebKitMessageHandler {
  postMessage(message: PageMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tolvaren?: WebKitMessageHandler } };
    __tolvaren_event?: (name: string, payload: unknown) => void;
  }
}

function pageMessage(command: string, args: Record<string, unknown>): PageMessage {
  return { cmd: command, args: JSON.stringify(args) };
}

// Handlers per event name, shared by both transports' deliveries.
class EventRouter {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  deliver(event: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (error) {
        // One broken handler must not keep the event from the others.
        console.error(`[transport] handler of '${event}' failed`, error);
      }
    }
  }
}

export function createWebKitTransport(handler: WebKitMessageHandler, target: Window = window): Transport {
  const router = new EventRouter();
  target.__tolvaren_event = (name, payload) => router.deliver(name, payload);

  async function invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    let answer: unknown;
    try {
      answer = await handler.postMessage(pageMessage(command, args));
    } catch (error) {
      // WebKit rejects with an error object carrying the core's text.
      throw error instanceof Error ? error.message : error;
    }
    return typeof answer === "string" ? JSON.parse(answer) : answer;
  }

  return {
    invoke,
    async subscribe(event, eventHandler) {
      // The shell evaluates events only for names that someone listens to.
      const eventId = await invoke("event.listen", { event });
      const remove = router.add(event, eventHandler);
      return async () => {
        remove();
        await invoke("event.unlisten", { event, eventId });
      };
    },
  };
}

export function createHttpTransport(origin = ""): Transport {
  const router = new EventRouter();
  let source: EventSource | null = null;

  function openEvents(): void {
    if (source) return;
    source = new EventSource(`${origin}/__events`);
    source.onmessage = (message: MessageEvent<string>) => {
      const { name, payload } = JSON.parse(message.data) as { name: string; payload: unknown };
      router.deliver(name, payload);
    };
  }

  return {
    async invoke(command, args) {
      const response = await fetch(`${origin}/__invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(pageMessage(command, args)),
      });
      if (!response.ok) throw `The bridge refused '${command}' (HTTP ${response.status})`;
      const reply = (await response.json()) as { ok?: unknown; error?: string };
      if (reply.error !== undefined) throw reply.error;
      return reply.ok ?? null;
    },
    async subscribe(event, eventHandler) {
      openEvents();
      const remove = router.add(event, eventHandler);
      return async () => remove();
    },
  };
}

let current: Transport | null = null;

// The window provides WebKit's handler; anything else is the test host.
export function transport(): Transport {
  if (!current) {
    const handler = window.webkit?.messageHandlers?.tolvaren;
    current = handler ? createWebKitTransport(handler) : createHttpTransport();
  }
  return current;
}

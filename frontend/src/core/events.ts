import { getCurrentInstance, onUnmounted } from "vue";
import { uiLog } from "./log";
import { transport, type Unsubscribe } from "./transport";

export async function listenEvent<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  source = "events",
): Promise<Unsubscribe> {
  uiLog.debug(source, "listen:start", { event });
  const unsubscribe = await transport().subscribe(event, (payload) => {
    uiLog.debug(source, "listen:event", { event });
    handler(payload as T);
  });
  return async () => {
    uiLog.debug(source, "listen:stop", { event });
    await unsubscribe();
  };
}

export interface ListenerGroup {
  add<T = unknown>(event: string, handler: (payload: T) => void): Promise<void>;
  dispose(): Promise<void>;
}

// Subscriptions that end together. A subscription that completes after the
// group was disposed is ended at once, so a component gone while its
// listeners were still registering leaves none behind.
export function createListenerGroup(source: string): ListenerGroup {
  const unsubscribes: Unsubscribe[] = [];
  let disposed = false;

  const group: ListenerGroup = {
    async add(event, handler) {
      let unsubscribe: Unsubscribe;
      try {
        unsubscribe = await listenEvent(event, handler, source);
      } catch (error) {
        uiLog.warn(source, `Failed to listen for '${event}'`, { error });
        return;
      }
      if (disposed) await unsubscribe().catch(() => undefined);
      else unsubscribes.push(unsubscribe);
    },
    async dispose() {
      disposed = true;
      const all = unsubscribes.splice(0);
      await Promise.all(all.map((unsubscribe) => unsubscribe().catch(() => undefined)));
    },
  };
  if (getCurrentInstance()) onUnmounted(() => void group.dispose());
  return group;
}

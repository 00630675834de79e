// When the activity panel reloads: one refresh per burst of triggers, none
// while the page is hidden, and a trigger that arrives while the page is
// hidden or a refresh runs becomes exactly one refresh later, never lost and
// never doubled.

export interface RefreshSchedulerOptions {
  delayMs: number;
  isHidden: () => boolean;
  // Reloads the list and the conflicts; expected to catch its own failures.
  load: () => Promise<void>;
  scrollToTop: () => void;
}

export interface RefreshScheduler {
  trigger(): void;
  visibilityChanged(): Promise<void>;
  dispose(): void;
}

export function createRefreshScheduler(options: RefreshSchedulerOptions): RefreshScheduler {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let running = false;
  let pending = false;

  function cancel() {
    clearTimeout(timer);
    timer = undefined;
  }

  function schedule() {
    cancel();
    timer = setTimeout(() => void refresh(), options.delayMs);
  }

  async function refresh() {
    timer = undefined;
    running = true;
    try {
      await options.load();
      options.scrollToTop();
    } finally {
      running = false;
    }
    if (pending) {
      pending = false;
      schedule();
    }
  }

  return {
    trigger() {
      if (options.isHidden() || running) pending = true;
      else schedule();
    },
    // Hidden: nothing runs. Shown again: reload at once, since events may
    // have been missed while hidden.
    async visibilityChanged() {
      if (options.isHidden()) {
        cancel();
        return;
      }
      const wasPending = pending;
      pending = false;
      if (running) {
        pending = true;
        return;
      }
      await options.load();
      if (wasPending) options.scrollToTop();
    },
    dispose: cancel,
  };
}

import { defineStore } from "pinia";
import { computed, ref } from "vue";
import type { ConflictItem, ConflictResolution } from "../activity/conflicts";
import type { ActivityEvent } from "../activity/types";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";
import { useUiStore } from "./ui";

// The panel pages through the log 100 at a time and never holds more than
// three pages, so a large log stays light; only an export reads it all.
export const ACTIVITY_PAGE_SIZE = 100;
export const ACTIVITY_MAX_HELD = 300;
export const ACTIVITY_EXPORT_PAGE_SIZE = 500;

export type ActivityFilter = "all" | "error";

const SOURCE = "activity";

export const useActivityStore = defineStore("activity", () => {
  const events = ref<ActivityEvent[]>([]);
  const conflicts = ref<ConflictItem[]>([]);
  const filter = ref<ActivityFilter>("all");
  // Entries received since the last reset load, duplicates included: the
  // next page starts there even when a refresh shifted the log meanwhile.
  const offset = ref(0);
  const hasMore = ref(true);
  const isLoading = ref(false);
  const isLoadingMore = ref(false);

  const filteredEvents = computed(() =>
    filter.value === "all" ? events.value : events.value.filter((event) => event.level === filter.value),
  );
  const unresolvedConflicts = computed(() => conflicts.value);

  // A reset load always runs (it is what a refresh asks for); a next page
  // waits for nothing and is simply dropped while any load runs. Views load
  // the log as they mount, so reset loads overlap: only the latest one's
  // answer counts, and each answer sets the offset from its own request.
  let latestReset = 0;
  async function fetchEvents(reset = true): Promise<void> {
    if (!reset && (isLoading.value || isLoadingMore.value || !hasMore.value)) return;
    if (reset) {
      isLoading.value = true;
      offset.value = 0;
      hasMore.value = true;
    } else {
      isLoadingMore.value = true;
    }
    const generation = reset ? ++latestReset : latestReset;
    const from = offset.value;
    try {
      const page = await invokeCommand<ActivityEvent[]>("logs_query", { limit: ACTIVITY_PAGE_SIZE, offset: from }, SOURCE);
      if (generation !== latestReset) return;
      const merged = reset ? page : appendNew(events.value, page);
      events.value = merged.slice(0, ACTIVITY_MAX_HELD);
      offset.value = from + page.length;
      hasMore.value = page.length === ACTIVITY_PAGE_SIZE && events.value.length < ACTIVITY_MAX_HELD;
    } catch (error) {
      if (generation !== latestReset) return;
      uiLog.error(SOURCE, "fetchEvents failed", { error: errorText(error) });
      useUiStore().showToast({
        level: "error",
        title: "Couldn't load activity",
        detail: "The activity feed may be out of date.",
      });
    } finally {
      if (!reset) isLoadingMore.value = false;
      else if (generation === latestReset) isLoading.value = false;
    }
  }

  function loadMoreEvents(): Promise<void> {
    return fetchEvents(false);
  }

  async function fetchConflicts(): Promise<void> {
    try {
      conflicts.value = await invokeCommand<ConflictItem[]>("sync_list_conflicts", {}, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, "fetchConflicts failed", { error: errorText(error) });
    }
  }

  // Every entry of the log, newest first, whatever the panel holds. Fails
  // as a whole when a page fails: a partial export would look complete.
  async function fetchAllEvents(): Promise<ActivityEvent[]> {
    const all: ActivityEvent[] = [];
    for (let from = 0; ; ) {
      const page = await invokeCommand<ActivityEvent[]>(
        "logs_query",
        { limit: ACTIVITY_EXPORT_PAGE_SIZE, offset: from },
        SOURCE,
      );
      all.push(...page);
      if (page.length < ACTIVITY_EXPORT_PAGE_SIZE) return all;
      from += page.length;
    }
  }

  // Answers whether the choice was stored; the caller keeps its dialog open
  // when it was not.
  async function resolveConflict(conflictId: string, resolution: ConflictResolution): Promise<boolean> {
    try {
      await invokeCommand("sync_resolve_conflict", { conflictId, resolution }, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, `Failed to resolve conflict ${conflictId}`, { error: errorText(error) });
      useUiStore().showToast({
        level: "error",
        title: "Could not resolve conflict",
        detail: "Your choice was not applied. Please try again.",
      });
      return false;
    }
    conflicts.value = conflicts.value.filter((conflict) => conflict.id !== conflictId);
    uiLog.info(SOURCE, `Conflict ${conflictId} resolved with ${resolution}`);
    void fetchConflicts();
    return true;
  }

  async function clearEvents(): Promise<void> {
    try {
      await invokeCommand("logs_clear", {}, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, "clearEvents failed", { error: errorText(error) });
      return;
    }
    events.value = [];
    offset.value = 0;
    hasMore.value = false;
  }

  async function deleteEvent(id: string): Promise<void> {
    try {
      await invokeCommand("logs_delete", { id }, SOURCE);
    } catch (error) {
      uiLog.error(SOURCE, "deleteEvent failed", { id, error: errorText(error) });
      return;
    }
    events.value = events.value.filter((event) => event.id !== id);
  }

  function setFilter(level: ActivityFilter): void {
    filter.value = level;
  }

  return {
    events,
    conflicts,
    filter,
    hasMore,
    isLoading,
    isLoadingMore,
    filteredEvents,
    unresolvedConflicts,
    fetchEvents,
    loadMoreEvents,
    fetchConflicts,
    fetchAllEvents,
    resolveConflict,
    clearEvents,
    deleteEvent,
    setFilter,
  };
});

function appendNew(held: ActivityEvent[], page: ActivityEvent[]): ActivityEvent[] {
  const known = new Set(held.map((event) => event.id));
  return [...held, ...page.filter((event) => !known.has(event.id))];
}

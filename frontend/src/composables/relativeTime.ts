import { onUnmounted, ref, type Ref } from "vue";
import { RELATIVE_TIME_UPDATE_INTERVAL_MS } from "../core/constants";

// "just now" also covers a time in the future (a clock set a little ahead).
export function formatRelativeTime(time: Date | number | string, now: number = Date.now()): string {
  const then = time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
  const seconds = Math.floor((now - then) / 1000);
  if (!Number.isFinite(seconds) || seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

// One clock for every displayed relative time: it ticks only while some
// component uses it and the page is visible.
const now = ref(Date.now());
let users = 0;
let timer: ReturnType<typeof setInterval> | undefined;

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

function syncTimer(): void {
  const shouldRun = users > 0 && pageVisible();
  if (shouldRun && timer === undefined) {
    now.value = Date.now();
    timer = setInterval(() => (now.value = Date.now()), RELATIVE_TIME_UPDATE_INTERVAL_MS);
  } else if (!shouldRun && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
}

if (typeof document !== "undefined") document.addEventListener("visibilitychange", syncTimer);

export function useRelativeClock(): Ref<number> {
  users += 1;
  syncTimer();
  onUnmounted(() => {
    users -= 1;
    syncTimer();
  });
  return now;
}

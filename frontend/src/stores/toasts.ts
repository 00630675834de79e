import { DEFAULT_MAX_ACTIVE_TOASTS, SUMMARY_TOAST_DURATION_MS } from "../core/constants";

export type ToastLevel = "info" | "warning" | "error";

export interface Toast {
  id: string;
  level: ToastLevel;
  title: string;
  detail?: string;
  // Milliseconds; 5000 when absent, 0 or less stays until closed.
  duration?: number;
  isSummary?: boolean;
}

export type NewToast = Omit<Toast, "id" | "isSummary">;

export interface ToastList {
  toasts: Toast[];
  overflowCount: number;
}

export function toastLimit(maxActiveNotifications: number | undefined): number {
  return typeof maxActiveNotifications === "number" && maxActiveNotifications > 0
    ? maxActiveNotifications
    : DEFAULT_MAX_ACTIVE_TOASTS;
}

export function summaryToast(overflowCount: number, id: string): Toast {
  return {
    id,
    level: "info",
    title: `+${overflowCount} earlier`,
    detail: `${overflowCount} ${overflowCount === 1 ? "notification was" : "notifications were"} compacted`,
    duration: SUMMARY_TOAST_DURATION_MS,
    isSummary: true,
  };
}

// Adds a toast so that at most `limit` ordinary toasts stay, the oldest
// dropped first, and one summary counts what was dropped since the user last
// closed it.
export function addToast(list: ToastList, toast: NewToast, limit: number, newId: () => string): ToastList {
  const toasts = list.toasts.filter((t) => !t.isSummary);
  let overflowCount = list.overflowCount;
  while (toasts.length >= limit) {
    toasts.shift();
    overflowCount += 1;
  }
  toasts.push({ ...toast, id: newId() });
  if (overflowCount > 0) toasts.push(summaryToast(overflowCount, newId()));
  return { toasts, overflowCount };
}

export function removeToast(list: ToastList, id: string): ToastList {
  const closed = list.toasts.find((t) => t.id === id);
  return {
    toasts: list.toasts.filter((t) => t.id !== id),
    overflowCount: closed?.isSummary ? 0 : list.overflowCount,
  };
}

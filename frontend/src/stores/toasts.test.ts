import { describe, expect, it } from "vitest";
import { addToast, removeToast, toastLimit, type ToastList } from "./toasts";

function counter() {
  let n = 0;
  return () => `id-${++n}`;
}

function show(count: number, limit: number): ToastList {
  const newId = counter();
  let list: ToastList = { toasts: [], overflowCount: 0 };
  for (let i = 1; i <= count; i++) list = addToast(list, { level: "info", title: `toast ${i}` }, limit, newId);
  return list;
}

describe("toast compaction", () => {
  it.each([
    { count: 4, limit: 4, titles: ["toast 1", "toast 2", "toast 3", "toast 4"], summary: null },
    {
      count: 5,
      limit: 4,
      titles: ["toast 2", "toast 3", "toast 4", "toast 5"],
      summary: ["+1 earlier", "1 notification was compacted"],
    },
    {
      count: 6,
      limit: 4,
      titles: ["toast 3", "toast 4", "toast 5", "toast 6"],
      summary: ["+2 earlier", "2 notifications were compacted"],
    },
    { count: 3, limit: 1, titles: ["toast 3"], summary: ["+2 earlier", "2 notifications were compacted"] },
  ])("$count toasts under a limit of $limit", ({ count, limit, titles, summary }) => {
    const list = show(count, limit);
    const ordinary = list.toasts.filter((t) => !t.isSummary);
    expect(ordinary.map((t) => t.title)).toEqual(titles);
    const summaries = list.toasts.filter((t) => t.isSummary);
    if (summary === null) {
      expect(summaries).toEqual([]);
      return;
    }
    // One summary, after the newest toast, and it stays a while longer.
    expect(summaries).toHaveLength(1);
    expect(list.toasts.at(-1)).toMatchObject({ title: summary[0], detail: summary[1], level: "info", duration: 8000 });
    expect(new Set(list.toasts.map((t) => t.id)).size).toBe(list.toasts.length);
  });

  it("closing the summary starts the count again, closing a toast does not", () => {
    let list = show(6, 4);
    list = removeToast(list, list.toasts[0].id);
    expect(list.overflowCount).toBe(2);
    const summary = list.toasts.find((t) => t.isSummary)!;
    list = removeToast(list, summary.id);
    expect(list.overflowCount).toBe(0);
    expect(list.toasts.some((t) => t.isSummary)).toBe(false);

    // The next overflow counts from one again.
    const newId = counter();
    list = addToast(list, { level: "error", title: "a" }, 4, newId);
    list = addToast(list, { level: "error", title: "b" }, 4, newId);
    expect(list.toasts.at(-1)).toMatchObject({ title: "+1 earlier", detail: "1 notification was compacted" });
  });

  it.each([
    [4, 4],
    [1, 1],
    [0, 5],
    [-3, 5],
    [undefined, 5],
  ])("maxActiveNotifications %s allows %s toasts", (setting, limit) => {
    expect(toastLimit(setting)).toBe(limit);
  });
});

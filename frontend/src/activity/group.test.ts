import { describe, expect, it } from "vitest";
import { groupActivityEvents } from "./group";
import type { ActivityEvent } from "./types";

const T0 = Date.parse("2026-03-01T12:00:00Z");
const MINUTE = 60_000;

// An entry `ago` milliseconds before T0: a file change unless a batch or
// another category is given.
function at(id: string, ago: number, fields: Partial<ActivityEvent> = {}): ActivityEvent {
  return {
    id,
    timestamp: new Date(T0 - ago).toISOString(),
    level: "info",
    category: "file_change",
    accountId: null,
    syncPairId: null,
    title: `entry ${id}`,
    detail: null,
    relatedBatchId: null,
    ...fields,
  };
}

function shape(entries: ActivityEvent[]) {
  return groupActivityEvents(entries).map((g) => ({
    id: g.id,
    type: g.type,
    label: g.label,
    members: g.events.map((e) => e.id),
  }));
}

describe("groupActivityEvents", () => {
  it("answers no groups for no entries", () => {
    expect(groupActivityEvents([])).toEqual([]);
  });

  it.each([
    ["exactly 5 minutes", 5 * MINUTE, [["filegroup-a", "a", "b"]]],
    ["5 minutes and 1 ms", 5 * MINUTE + 1, [["single-a", "a"], ["single-b", "b"]]],
  ])("two local changes %s apart", (_name, gap, expected) => {
    const groups = groupActivityEvents([at("a", 0), at("b", gap as number)]);
    expect(groups.map((g) => [g.id, ...g.events.map((e) => e.id)])).toEqual(expected);
  });

  it("measures the gap between neighbours, not from the run's start", () => {
    const entries = [at("a", 0), at("b", 4 * MINUTE), at("c", 8 * MINUTE), at("d", 12 * MINUTE)];
    expect(shape(entries)).toEqual([
      { id: "filegroup-a", type: "file_change", label: "4 local changes", members: ["a", "b", "c", "d"] },
    ]);
  });

  it("keeps a run whole across a batch's entries and gives the batch its own group", () => {
    const entries = [
      at("a", 0),
      at("b", 1 * MINUTE),
      at("s1", 2 * MINUTE, { category: "sync", relatedBatchId: "B" }),
      at("s2", 2 * MINUTE + 1, { category: "sync", relatedBatchId: "B" }),
      at("c", 3 * MINUTE),
      at("d", 4 * MINUTE),
    ];
    expect(shape(entries)).toEqual([
      { id: "filegroup-a", type: "file_change", label: "4 local changes", members: ["a", "b", "c", "d"] },
      { id: "batch-B", type: "sync", label: "Sync batch · 2 events", members: ["s1", "s2"] },
    ]);
  });

  it("breaks a run at an entry shown alone, even one with a batch of its own", () => {
    const entries = [
      at("a", 0),
      at("b", 1 * MINUTE),
      at("lone", 2 * MINUTE, { category: "sync", relatedBatchId: "only-me" }),
      at("c", 3 * MINUTE),
      at("d", 4 * MINUTE),
    ];
    expect(shape(entries).map((g) => [g.id, g.members])).toEqual([
      ["filegroup-a", ["a", "b"]],
      ["single-lone", ["lone"]],
      ["filegroup-c", ["c", "d"]],
    ]);
  });

  it("gathers a batch's entries wherever they lie and orders groups by their newest entry", () => {
    const entries = [
      at("s-new", 0, { category: "sync", relatedBatchId: "late" }),
      at("acct", 10 * MINUTE, { category: "account" }),
      at("x1", 20 * MINUTE, { category: "sync", relatedBatchId: "early" }),
      at("s-old", 30 * MINUTE, { category: "sync", relatedBatchId: "late" }),
      at("x2", 40 * MINUTE, { category: "sync", relatedBatchId: "early" }),
    ];
    const groups = groupActivityEvents(entries);
    expect(groups.map((g) => g.id)).toEqual(["batch-late", "single-acct", "batch-early"]);
    expect(groups[0].events.map((e) => e.id)).toEqual(["s-new", "s-old"]);
    expect(groups[0].newestTimestamp).toBe(T0);
    expect(groups[2].newestTimestamp).toBe(T0 - 20 * MINUTE);
  });

  it("keeps groups of equal time in the order they were made, batches first", () => {
    const entries = [
      at("single", 0, { category: "account" }),
      at("b1", 0, { category: "sync", relatedBatchId: "B" }),
      at("b2", 0, { category: "sync", relatedBatchId: "B" }),
      at("other", 0, { category: "system" }),
    ];
    expect(groupActivityEvents(entries).map((g) => g.id)).toEqual(["batch-B", "single-single", "single-other"]);
  });
});

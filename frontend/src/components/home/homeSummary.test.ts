import { describe, expect, it } from "vitest";
import {
  conflictAlertTitle,
  filesTouchedIn,
  greeting,
  homeRows,
  homeTimeText,
  homeTotals,
  moodLine,
  orbState,
  type HomeAccount,
  type HomeInput,
} from "./homeSummary";

function account(id: string, status = "idle", lastSyncAt: string | null = null): HomeAccount {
  return { id, name: id, provider: "drive", status, lastSyncAt };
}

function input(parts: Partial<HomeInput>): HomeInput {
  return { accounts: [], pairs: [], entries: [], syncingPairIds: new Set(), globalPaused: false, ...parts };
}

describe("files touched, from a batch's entry", () => {
  it.each([
    ["Syncing 12 files...", 12],
    ["syncing   1 FILE", 1],
    ["Local side: +1 created, ~2 updated, -3 deleted, r0 renamed\nRemote side: +4 created, ~5 updated, -6 deleted, r9 renamed\nTransferred bytes: 7", 21],
    ["Local side: +1 created, ~2 updated, -3 deleted, r0 renamed", null],
    ["Cloud path: a\nLocal path: b", null],
    [null, null],
  ])("%j -> %j", (detail, files) => {
    expect(filesTouchedIn(detail)).toBe(files);
  });
});

describe("the Home rows", () => {
  it("come latest sync first, then the accounts without one in list order", () => {
    const rows = homeRows(
      input({
        accounts: [account("never-1"), account("old", "idle", "2026-01-01T08:00:00Z"), account("never-2"), account("from-log"), account("new", "idle", "2026-01-03T08:00:00Z")],
        entries: [
          { category: "account", accountId: "never-1", timestamp: "2026-01-09T00:00:00Z" },
          { category: "sync", accountId: "from-log", timestamp: "2026-01-02T08:00:00Z" },
        ],
      }),
    );
    expect(rows.map((r) => r.account.id)).toEqual(["new", "from-log", "old", "never-1", "never-2"]);
    expect(rows[1].lastSyncAt).toBe("2026-01-02T08:00:00Z");
  });

  it("take files touched from the newest sync entry that names a number", () => {
    const [row] = homeRows(
      input({
        accounts: [account("a")],
        entries: [
          { category: "sync", accountId: "a", timestamp: "3", detail: "Cloud path: x" },
          { category: "sync", accountId: "b", timestamp: "2", detail: "Syncing 99 files" },
          { category: "sync", accountId: "a", timestamp: "1", detail: "Syncing 4 files" },
          { category: "sync", accountId: "a", timestamp: "0", detail: "Syncing 7 files" },
        ],
      }),
    );
    expect(row.filesTouched).toBe(4);
  });

  it.each([
    { status: "idle", paused: false, syncing: false, dot: "ok" },
    { status: "idle", paused: true, syncing: false, dot: "idle" },
    { status: "paused", paused: false, syncing: true, dot: "syncing" },
    { status: "error", paused: true, syncing: false, dot: "error" },
    { status: "auth_required", paused: false, syncing: false, dot: "warning" },
    { status: "archived", paused: false, syncing: false, dot: "idle" },
  ])("status $status, paused $paused, syncing $syncing: $dot", ({ status, paused, syncing, dot }) => {
    const [row] = homeRows(
      input({
        accounts: [account("a", status)],
        pairs: [{ id: "p", accountId: "a", isActive: true }],
        syncingPairIds: new Set(syncing ? ["p"] : []),
        globalPaused: paused,
      }),
    );
    expect(row.status).toBe(dot);
  });
});

describe("the totals and what they make the Home view say", () => {
  it("count pairs, active share, attention and the latest sync", () => {
    const rows = homeRows(
      input({
        accounts: [account("a", "error", "2026-01-02T00:00:00Z"), account("b", "idle", "2026-01-05T00:00:00Z"), account("c", "auth_required")],
        pairs: [
          { id: "1", accountId: "a", isActive: true },
          { id: "2", accountId: "a", isActive: false },
          { id: "3", accountId: "b", isActive: false },
        ],
      }),
    );
    expect(homeTotals(rows, 0)).toEqual({
      accounts: 3,
      pairs: 3,
      activePairs: 1,
      needingAttention: 2,
      conflicts: 0,
      shareActive: 33,
      lastSyncAt: "2026-01-05T00:00:00Z",
      anySyncing: false,
    });
    expect(homeTotals([], 0).shareActive).toBe(0);
  });

  const base = { accounts: 2, pairs: 1, activePairs: 0, needingAttention: 0, conflicts: 0, shareActive: 0, lastSyncAt: null, anySyncing: false };
  it.each([
    [{ accounts: 0 }, "Your sync workspace awaits", "empty"],
    [{ conflicts: 1, needingAttention: 2 }, "A sync conflict needs your decision", "attention"],
    [{ needingAttention: 1, anySyncing: true }, "A few things need a gentle look", "attention"],
    [{ anySyncing: true, activePairs: 1 }, "Sync is flowing", "syncing"],
    [{ activePairs: 1 }, "Everything is balanced", "calm"],
    [{}, "All is quiet", "calm"],
  ])("%o: %s", (change, mood, orb) => {
    expect(moodLine({ ...base, ...change })).toBe(mood);
    expect(orbState({ ...base, ...change })).toBe(orb);
  });

  it.each([
    [0, "Good morning"],
    [11, "Good morning"],
    [12, "Good afternoon"],
    [16, "Good afternoon"],
    [17, "Good evening"],
    [23, "Good evening"],
  ])("hour %d greets %s", (hour, text) => {
    expect(greeting(hour)).toBe(text);
  });

  it.each([
    [1, "1 sync conflict needs resolution"],
    [2, "2 sync conflicts need resolution"],
  ])("%d conflicts: %s", (count, text) => {
    expect(conflictAlertTitle(count)).toBe(text);
  });

  const now = Date.parse("2026-01-10T12:00:00Z");
  it.each([
    [null, "No sync yet"],
    ["2026-01-10T11:59:30Z", "Just now"],
    ["2026-01-10T12:00:30Z", "Just now"],
    ["2026-01-10T11:01:00Z", "59 min ago"],
    ["2026-01-10T11:00:00Z", "1h ago"],
    ["2026-01-09T12:00:01Z", "23h ago"],
    ["2026-01-03T12:00:01Z", "6d ago"],
  ])("%s reads %s", (time, text) => {
    expect(homeTimeText(time, now)).toBe(text);
  });

  it("a week or more reads as the local date", () => {
    expect(homeTimeText("2026-01-03T12:00:00Z", now)).toBe(new Date("2026-01-03T12:00:00Z").toLocaleDateString());
  });
});

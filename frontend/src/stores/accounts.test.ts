import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
const subscribe = vi.fn();
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe }) }));

const { useAccountsStore, groupByProvider, withGlobalPause } = await import("./accounts");
const { useSyncPairsStore } = await import("./syncPairs");
type Account = import("./accounts").Account;

function account(id: string, provider: string, status = "idle"): Account {
  return { id, name: `Account ${id}`, provider, rcloneRemoteName: id, status, lastSyncAt: null };
}

const listed = [account("a", "drive"), account("b", "s3", "paused"), account("c", "drive", "error")];

async function loadedStore() {
  const store = useAccountsStore();
  invoke.mockResolvedValueOnce(listed);
  await store.fetchAccounts();
  invoke.mockReset();
  return store;
}

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  vi.restoreAllMocks();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

describe("the accounts store", () => {
  it("groups accounts by provider in the order each provider first occurs", async () => {
    const store = await loadedStore();
    expect(store.accountsByProvider.map((g) => [g.provider, g.accounts.map((a) => a.id)])).toEqual([
      ["drive", ["a", "c"]],
      ["s3", ["b"]],
    ]);
    expect(groupByProvider([])).toEqual([]);
  });

  it("a failed list keeps the accounts it had and logs the operation", async () => {
    const store = await loadedStore();
    invoke.mockRejectedValueOnce("database is locked");
    await store.fetchAccounts();
    expect(store.accounts.map((a) => a.id)).toEqual(["a", "b", "c"]);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/\[accounts\] fetchAccounts failed$/), {
      error: "database is locked",
    });
  });

  it("adds with the trimmed name's remote name and appends the stored account", async () => {
    const store = await loadedStore();
    const stored = account("d", "s3");
    invoke.mockResolvedValueOnce(stored);
    const params = { access_key_id: "AK", secret_access_key: "SK" };
    await expect(store.addAccount("s3", "My  Work Drive", params)).resolves.toEqual(stored);
    expect(invoke).toHaveBeenCalledWith("account_add", {
      provider: "s3",
      name: "My  Work Drive",
      rcloneRemoteName: "my-work-drive",
      providerParams: params,
    });
    expect(store.accounts.map((a) => a.id)).toEqual(["a", "b", "c", "d"]);
    expect(store.selectedAccountId).toBeNull();
  });

  it("a failed add is rethrown to the dialog and adds nothing", async () => {
    const store = await loadedStore();
    invoke.mockRejectedValueOnce("Failed to configure remote: bad key");
    await expect(store.addAccount("drive", "Work", null)).rejects.toBe("Failed to configure remote: bad key");
    expect(store.accounts).toHaveLength(3);
  });

  it("removing the selected account clears the selection; another keeps it; a failure removes nothing", async () => {
    const store = await loadedStore();
    const pairs = useSyncPairsStore();
    pairs.pairs = ["a", "b", "c"].map((accountId) => ({ id: `pair-${accountId}`, accountId }) as never);
    store.selectAccount("a");
    invoke.mockResolvedValue(null);
    await store.removeAccount("b");
    expect(store.selectedAccount?.id).toBe("a");
    await store.removeAccount("a");
    expect(invoke).toHaveBeenLastCalledWith("account_remove", { id: "a" });
    expect(store.selectedAccountId).toBeNull();
    expect(store.selectedAccount).toBeNull();
    expect(pairs.pairs.map((p) => p.id)).toEqual(["pair-c"]);

    store.selectAccount("c");
    invoke.mockRejectedValueOnce("Not found: Account c");
    await store.removeAccount("c");
    expect(store.accounts.map((a) => a.id)).toEqual(["c"]);
    expect(store.selectedAccountId).toBe("c");
    expect(pairs.pairs.map((p) => p.id)).toEqual(["pair-c"]);
  });

  it.each([
    { operation: "renameAccount", args: ["b", "Work 2"], command: "account_rename", sent: { id: "b", newName: "Work 2" }, change: { name: "Work 2" } },
    { operation: "pauseAccount", args: ["a"], command: "account_pause", sent: { id: "a" }, change: { status: "paused" } },
    { operation: "resumeAccount", args: ["b"], command: "account_resume", sent: { id: "b" }, change: { status: "idle" } },
  ] as const)("$operation sends $command and changes only that account, or nothing when it fails", async (c) => {
    const store = await loadedStore();
    const id = c.args[0];
    const before = store.accounts.map((a) => ({ ...a }));
    const run = () => (store[c.operation] as (...a: string[]) => Promise<void>)(...c.args);

    invoke.mockRejectedValueOnce("Not found");
    await run();
    expect(store.accounts).toEqual(before);
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(new RegExp(`${c.operation} failed$`)), {
      id,
      error: "Not found",
    });

    invoke.mockResolvedValueOnce(null);
    await run();
    expect(invoke).toHaveBeenLastCalledWith(c.command, c.sent);
    expect(store.accounts).toEqual(before.map((a) => (a.id === id ? { ...a, ...c.change } : a)));
  });
});

describe("the page's copy of the global pause", () => {
  const statuses = ["idle", "syncing", "paused", "error", "auth_required"];
  it.each([
    { paused: true, after: ["paused", "paused", "paused", "error", "auth_required"] },
    { paused: false, after: ["idle", "syncing", "idle", "error", "auth_required"] },
  ])("paused $paused", ({ paused, after }) => {
    const accounts = statuses.map((status, i) => account(String(i), "drive", status));
    expect(withGlobalPause(accounts, paused).map((a) => a.status)).toEqual(after);
  });

  it("is applied to the store's list without a command", async () => {
    const store = await loadedStore();
    store.setGlobalPauseState(true);
    expect(store.accounts.map((a) => a.status)).toEqual(["paused", "paused", "error"]);
    expect(invoke).not.toHaveBeenCalled();
  });
});

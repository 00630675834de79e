import { defineStore } from "pinia";
import { computed, ref } from "vue";
import { remoteNameFor } from "../components/accounts/accountNames";
import { errorText, invokeCommand } from "../core/invoke";
import { uiLog } from "../core/log";
import { useSyncPairsStore } from "./syncPairs";

const SOURCE = "accounts";

export type AccountStatus = "idle" | "syncing" | "paused" | "error" | "auth_required";

// An account as `account_list` and `account_add` answer it.
export interface Account {
  id: string;
  name: string;
  provider: string;
  rcloneRemoteName: string;
  status: AccountStatus | string;
  lastSyncAt?: string | null;
  createdAt?: string;
}

export interface ProviderGroup {
  provider: string;
  accounts: Account[];
}

// Groups in the order each provider first occurs, accounts in list order.
export function groupByProvider(accounts: readonly Account[]): ProviderGroup[] {
  const groups = new Map<string, Account[]>();
  for (const account of accounts) {
    const group = groups.get(account.provider);
    if (group) group.push(account);
    else groups.set(account.provider, [account]);
  }
  return [...groups].map(([provider, members]) => ({ provider, accounts: members }));
}

// The page's copy under a global pause: the core keeps each account's own
// status, so lifting the pause gives back "idle" only to those it paused here.
export function withGlobalPause(accounts: readonly Account[], paused: boolean): Account[] {
  return accounts.map((account) => {
    if (paused && (account.status === "idle" || account.status === "syncing")) return { ...account, status: "paused" };
    if (!paused && account.status === "paused") return { ...account, status: "idle" };
    return account;
  });
}

// Each operation catches its own failure, logs it and leaves the list as it
// was; only `addAccount` also rethrows, because its dialog shows the text.
export const useAccountsStore = defineStore("accounts", () => {
  const accounts = ref<Account[]>([]);
  const selectedAccountId = ref<string | null>(null);

  const selectedAccount = computed(() => accounts.value.find((a) => a.id === selectedAccountId.value) ?? null);
  const accountsByProvider = computed(() => groupByProvider(accounts.value));

  function logFailure(operation: string, error: unknown, data: Record<string, unknown> = {}) {
    uiLog.error(SOURCE, `${operation} failed`, { ...data, error: errorText(error) });
  }

  function patch(id: string, change: Partial<Account>) {
    accounts.value = accounts.value.map((a) => (a.id === id ? { ...a, ...change } : a));
  }

  async function fetchAccounts(): Promise<void> {
    try {
      accounts.value = (await invokeCommand<Account[] | null>("account_list", {}, SOURCE)) ?? [];
    } catch (error) {
      logFailure("fetchAccounts", error);
    }
  }

  async function addAccount(
    provider: string,
    name: string,
    parameters: Record<string, string> | null,
  ): Promise<Account> {
    try {
      const added = await invokeCommand<Account>(
        "account_add",
        { provider, name, rcloneRemoteName: remoteNameFor(name, provider), providerParams: parameters },
        SOURCE,
      );
      accounts.value = [...accounts.value, added];
      return added;
    } catch (error) {
      logFailure("addAccount", error, { provider });
      throw error;
    }
  }

  async function removeAccount(id: string): Promise<void> {
    try {
      await invokeCommand("account_remove", { id }, SOURCE);
    } catch (error) {
      logFailure("removeAccount", error, { id });
      return;
    }
    useSyncPairsStore().clearPairsForAccount(id);
    accounts.value = accounts.value.filter((a) => a.id !== id);
    if (selectedAccountId.value === id) selectedAccountId.value = null;
  }

  // A command about one account whose success the page copies.
  async function changeAccount(
    operation: string,
    command: string,
    args: { id: string } & Record<string, unknown>,
    change: Partial<Account>,
  ): Promise<void> {
    try {
      await invokeCommand(command, args, SOURCE);
      patch(args.id, change);
    } catch (error) {
      logFailure(operation, error, { id: args.id });
    }
  }

  const renameAccount = (id: string, newName: string) =>
    changeAccount("renameAccount", "account_rename", { id, newName }, { name: newName });
  const pauseAccount = (id: string) => changeAccount("pauseAccount", "account_pause", { id }, { status: "paused" });
  const resumeAccount = (id: string) => changeAccount("resumeAccount", "account_resume", { id }, { status: "idle" });

  // Only the page's copy: the stored statuses return with the next list.
  function setGlobalPauseState(paused: boolean) {
    accounts.value = withGlobalPause(accounts.value, paused);
  }

  function selectAccount(id: string) {
    selectedAccountId.value = id;
  }

  return {
    accounts,
    selectedAccountId,
    selectedAccount,
    accountsByProvider,
    fetchAccounts,
    addAccount,
    removeAccount,
    renameAccount,
    pauseAccount,
    resumeAccount,
    setGlobalPauseState,
    selectAccount,
  };
});

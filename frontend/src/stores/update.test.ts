import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.fn();
vi.mock("../core/transport", () => ({ transport: () => ({ invoke, subscribe: vi.fn() }) }));

const { useUpdateStore } = await import("./update");
const { UPDATE_CHECK_INTERVAL_MS } = await import("../core/constants");

const ASSET = { platform: "linux-x86_64", format: "deb", url: "https://example.test/t.deb", sha256: "ab" };
const NO_UPDATE = { currentVersion: "5.7.0", updateAvailable: false, latestVersion: "5.7.0", selectedAsset: null };
const UPDATE = { currentVersion: "5.7.0", updateAvailable: true, latestVersion: "5.8.0", selectedAsset: ASSET };

function checks(): number {
  return invoke.mock.calls.filter(([command]) => command === "update_check").length;
}

beforeEach(() => {
  setActivePinia(createPinia());
  invoke.mockReset();
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  useUpdateStore().stopAutomaticChecks();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("checkForUpdates", () => {
  it("keeps the answer and when it came", async () => {
    vi.setSystemTime(1_700_000_000_000);
    invoke.mockResolvedValue(UPDATE);
    const store = useUpdateStore();
    expect(await store.checkForUpdates()).toEqual(UPDATE);
    expect(store.hasUpdate).toBe(true);
    expect(store.selectedAsset).toEqual(ASSET);
    expect(store.lastCheckedAt).toBe(1_700_000_000_000);
    expect(store.isChecking).toBe(false);
  });

  it.each([
    [{ updateAvailable: "true" }, false, "5.7.0"],
    [{ updateAvailable: true, currentVersion: "5.6.1" }, true, "5.6.1"],
    [{}, false, "5.7.0"],
  ])("reads %o as update %s, current %s", async (answer, hasUpdate, current) => {
    invoke.mockResolvedValue(answer);
    const store = useUpdateStore();
    await store.checkForUpdates();
    expect(store.hasUpdate).toBe(hasUpdate);
    expect(store.currentVersion).toBe(current);
    expect(store.selectedAsset).toBeNull();
  });

  it("does not ask twice while a check runs", async () => {
    let finish: (value: unknown) => void = () => undefined;
    invoke.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const store = useUpdateStore();
    const first = store.checkForUpdates();
    expect(await store.checkForUpdates()).toBeNull();
    finish(NO_UPDATE);
    expect(await first).toEqual(NO_UPDATE);
    expect(checks()).toBe(1);
  });

  it.each([
    ["manual", false],
    ["startup", true],
    ["background", true],
  ] as const)("a failed %s check keeps its text; a warning only when nobody asked (%s)", async (source, warned) => {
    invoke.mockRejectedValue("Update service unreachable");
    const store = useUpdateStore();
    expect(await store.checkForUpdates(source)).toBeNull();
    expect(store.lastError).toBe("Update service unreachable");
    expect(store.hasUpdate).toBe(false);
    expect(store.isChecking).toBe(false);
    expect(vi.mocked(console.warn).mock.calls.some(([line]) => String(line).endsWith("Background update check failed"))).toBe(
      warned,
    );
  });

  it("a manual check clears the last failure before it asks; a success clears it in any case", async () => {
    const store = useUpdateStore();
    invoke.mockRejectedValueOnce("offline");
    await store.checkForUpdates("background");
    let seenDuringCheck: string | null = "unset";
    invoke.mockImplementationOnce(async () => {
      seenDuringCheck = store.lastError;
      throw "still offline";
    });
    await store.checkForUpdates("manual");
    expect(seenDuringCheck).toBeNull();
    invoke.mockResolvedValueOnce(NO_UPDATE);
    await store.checkForUpdates("background");
    expect(store.lastError).toBeNull();
  });
});

describe("automatic checks", () => {
  it("run every six hours while on and stop once an update is found", async () => {
    invoke.mockResolvedValue(NO_UPDATE);
    const store = useUpdateStore();
    store.setAutomaticChecksEnabled(true);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS - 1);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);

    invoke.mockResolvedValue(UPDATE);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(3 * UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(2);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("do not start when an update is already known, nor while off", async () => {
    invoke.mockResolvedValue(UPDATE);
    const store = useUpdateStore();
    await store.checkForUpdates("startup");
    store.setAutomaticChecksEnabled(true);
    expect(vi.getTimerCount()).toBe(0);

    setActivePinia(createPinia());
    const fresh = useUpdateStore();
    fresh.setAutomaticChecksEnabled(true);
    fresh.setAutomaticChecksEnabled(false);
    await vi.advanceTimersByTimeAsync(2 * UPDATE_CHECK_INTERVAL_MS);
    expect(checks()).toBe(1);
  });

  it("start again from a check that found nothing", async () => {
    invoke.mockResolvedValue(NO_UPDATE);
    const store = useUpdateStore();
    store.setAutomaticChecksEnabled(true);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS / 2);
    await store.checkForUpdates("manual");
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS / 2);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS / 2);
    expect(checks()).toBe(2);
  });
});

describe("downloadLatestVersion", () => {
  it("does nothing without a selected asset", async () => {
    invoke.mockResolvedValue({ ...UPDATE, selectedAsset: null });
    const store = useUpdateStore();
    await store.checkForUpdates();
    expect(await store.downloadLatestVersion()).toBe(false);
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(["update_check"]);
  });

  it("hands the asset as received and the version to the core", async () => {
    invoke.mockResolvedValueOnce(UPDATE).mockResolvedValueOnce(null);
    const store = useUpdateStore();
    await store.checkForUpdates();
    expect(await store.downloadLatestVersion()).toBe(true);
    expect(invoke).toHaveBeenLastCalledWith("update_download_and_open", { asset: ASSET, latestVersion: "5.8.0" });
  });
});

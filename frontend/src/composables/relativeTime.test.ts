import { describe, expect, it } from "vitest";
import { formatRelativeTime } from "./relativeTime";

const NOW = Date.parse("2026-03-01T12:00:00Z");

describe("formatRelativeTime", () => {
  it.each([
    [NOW + 5 * 60_000, "just now"],
    [NOW, "just now"],
    [NOW - 59_999, "just now"],
    [NOW - 60_000, "1m ago"],
    [NOW - 59 * 60_000 - 59_000, "59m ago"],
    [NOW - 60 * 60_000, "1h ago"],
    [NOW - 23 * 3_600_000 - 3_599_000, "23h ago"],
    [NOW - 24 * 3_600_000, "1d ago"],
    [NOW - 400 * 86_400_000, "400d ago"],
  ])("%s reads %s", (time, text) => {
    expect(formatRelativeTime(time, NOW)).toBe(text);
  });

  it("reads stored RFC 3339 times", () => {
    expect(formatRelativeTime("2026-03-01T09:30:00Z", NOW)).toBe("2h ago");
    expect(formatRelativeTime(new Date(NOW - 3 * 86_400_000), NOW)).toBe("3d ago");
  });
});

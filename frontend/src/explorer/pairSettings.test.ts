import { describe, expect, it } from "vitest";
import { parseWholeNumber } from "./pairSettings";

describe("a number typed into the settings form", () => {
  it.each([
    ["0", 0, 0],
    [" 25 ", 0, 25],
    ["007", 0, 7],
    ["-3", 0, null],
    ["abc", 0, null],
    ["", 0, null],
    ["12abc", 0, null],
    ["1e3", 0, null],
    ["2.5", 0, null],
    ["0", 1, null],
    ["1", 1, 1],
    ["99999999999999999999", 0, null],
  ])("%j with at least %i reads %s", (text, min, value) => {
    expect(parseWholeNumber(text, min)).toBe(value);
  });
});

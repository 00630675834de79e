import { describe, expect, it } from "vitest";
import { DEFAULT_IGNORE_PATTERNS } from "../stores/settingsDefaults";
import { buildIgnoreMatcher, parseIgnorePatterns } from "./ignoreMatcher";

describe("the ignore matcher over the default patterns", () => {
  const matcher = buildIgnoreMatcher(true, DEFAULT_IGNORE_PATTERNS);

  it.each([
    // Inside node_modules, not the folder itself: the row of the folder stays tickable.
    ["web/node_modules/vue/index.js", true],
    ["node_modules/vue", true],
    ["web/node_modules", false],
    ["node_modules", false],
    // A file pattern at any depth.
    ["Thumbs.db", true],
    ["Photos/2024/Thumbs.db", true],
    ["Photos/Thumbs.db.txt", false],
    // Brackets are literal, so no character class.
    ["scripts/data.pyc", false],
    ["scripts/data.py[cod]", true],
    // Regular-expression characters in a pattern are literal.
    ["$RECYCLE.BIN/old.txt", true],
    ["$RECYCLExBIN/old.txt", false],
    [".env", true],
    [".env.local", true],
    [".envrc", false],
    ["notes.txt~", true],
    ["src/.git/HEAD", true],
    ["a/.vscode/.history/x.ts", true],
    ["a/.vscode/settings.json", false],
    ["Documents/report.log", true],
    ["Documents/Work", false],
    // A path is read with the pattern's normalisation.
    ["/Photos/Thumbs.db/", true],
    ["Photos\\Thumbs.db", true],
    ["", false],
    ["/", false],
  ])("%s -> %s", (path, ignored) => {
    expect(matcher.matches(path)).toBe(ignored);
  });
});

describe("the ignore matcher's wildcards", () => {
  it.each([
    // "*" stays inside one name, "**" crosses names, "?" is one character.
    ["docs/*.md", "docs/a.md", true],
    ["docs/*.md", "x/docs/a.md", true],
    ["docs/*.md", "docs/sub/a.md", false],
    ["a/**/z", "a/b/c/z", true],
    ["a/**/z", "a/z", false],
    ["a?c", "abc", true],
    ["a?c", "ac", false],
    ["a?c", "a/c", false],
    // The whole name, not a part of it.
    ["tmp", "tmp", true],
    ["tmp", "mytmp", false],
    ["tmp", "tmp/inner/file", true],
    ["tmp", "deep/tmp/file", true],
  ])("%s: %s -> %s", (pattern, path, ignored) => {
    expect(buildIgnoreMatcher(true, pattern).matches(path)).toBe(ignored);
  });
});

describe("reading the pattern text", () => {
  it.each([
    ["lines and commas", "a, b\r\nc\rd\n e ,", ["a", "b", "c", "d", "e"]],
    ["comments and blanks", "# build output\n\n  \nbuild/**\n  # indented comment", ["build/**"]],
    ["backslashes and end slashes", "\\out\\cache\\, /tmp/, ///", ["out/cache", "tmp"]],
  ])("%s", (_, text, patterns) => {
    expect(parseIgnorePatterns(text)).toEqual(patterns);
  });

  it.each([
    ["switched off", false, DEFAULT_IGNORE_PATTERNS],
    ["no pattern left", true, " # only a comment\n,, / "],
  ])("is disabled and matches nothing when %s", (_, enabled, text) => {
    const matcher = buildIgnoreMatcher(enabled, text);
    expect(matcher.enabled).toBe(false);
    expect(matcher.matches("Thumbs.db")).toBe(false);
  });
});

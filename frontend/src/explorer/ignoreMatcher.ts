// The page's own reading of the ignore patterns, used only to grey the rows
// the sync will leave out. The engine matches with its own glob set; this one
// is deliberately simpler: "**", "*" and "?" are wildcards and every other
// character is literal, brackets included, so "*.py[cod]" names a file that
// ends in "[cod]" here and data.pyc is not greyed.

export interface IgnoreMatcher {
  readonly enabled: boolean;
  matches(path: string): boolean;
}

const DISABLED: IgnoreMatcher = { enabled: false, matches: () => false };

// Backslashes read as "/" and the ends' slashes dropped, for a pattern and a
// path alike.
function normalise(text: string): string {
  return text.replace(/\\/g, "/").replace(/^\/+|\/+$/g, "");
}

export function parseIgnorePatterns(text: string): string[] {
  return text
    .split(/\r\n|\r|\n|,/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "" && !piece.startsWith("#"))
    .map(normalise)
    .filter((piece) => piece !== "");
}

// A pattern also matches at any depth, and so does everything inside it.
function expansions(pattern: string): string[] {
  return [...new Set([pattern, `**/${pattern}`, `${pattern}/**`, `**/${pattern}/**`])];
}

function globToRegExp(glob: string): RegExp {
  let source = "";
  for (let i = 0; i < glob.length; i += 1) {
    const c = glob[i];
    if (c === "*" && glob[i + 1] === "*") {
      source += ".*";
      i += 1;
    } else if (c === "*") source += "[^/]*";
    else if (c === "?") source += "[^/]";
    else source += c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  }
  return new RegExp(`^${source}$`);
}

export function buildIgnoreMatcher(enabled: boolean, patternText: string): IgnoreMatcher {
  if (!enabled) return DISABLED;
  const patterns = parseIgnorePatterns(patternText);
  if (patterns.length === 0) return DISABLED;
  const expressions = [...new Set(patterns.flatMap(expansions))].map(globToRegExp);
  return {
    enabled: true,
    matches(path: string): boolean {
      const normalised = normalise(path);
      if (normalised === "") return false;
      const last = normalised.slice(normalised.lastIndexOf("/") + 1);
      return expressions.some((expression) => expression.test(normalised) || expression.test(last));
    },
  };
}

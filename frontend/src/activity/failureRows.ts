// A failed sync names the files that did not sync and why, packed into one
// line: "{n} operation(s) failed: a.txt (upload): denied; b.txt: gone; and
// 3 more". Read back, that line becomes one "File" and one "Error" row per
// failure, which is what a user looking at a failed sync wants to see.

export interface FailureRow {
  label: string;
  value: string;
}

const HEADER = /^(\d+) operation\(s\) failed: ([\s\S]*)$/;
const MORE = /^and (\d+) more$/;
// "{path} ({operation}): {error}", else "{path}: {error}"
const WITH_OPERATION = /^(.+?) \(([^()]+)\): ([\s\S]*)$/;
const PLAIN = /^(.+?): ([\s\S]*)$/;

// The rows of a failed-operations detail, or null for any other detail.
export function failedOperationRows(detail: string | null | undefined): FailureRow[] | null {
  const found = detail?.trim().match(HEADER);
  if (!found) return null;
  const rows: FailureRow[] = [{ label: "Failed", value: found[1] }];
  const counts = new Map<string, number>();
  const add = (label: string, value: string) => {
    const seen = (counts.get(label) ?? 0) + 1;
    counts.set(label, seen);
    rows.push({ label: seen === 1 ? label : `${label} ${seen}`, value });
  };
  for (const item of found[2].split("; ")) {
    const more = item.match(MORE);
    if (more) {
      rows.push({ label: "More", value: `${more[1]} more` });
      continue;
    }
    const parts = item.match(WITH_OPERATION) ?? item.match(PLAIN);
    // "(task panic): ..." names no file, only what went wrong.
    if (!parts || parts[1].startsWith("(")) {
      add("Error", item);
    } else if (parts.length === 4) {
      add("File", `${parts[1]} (${parts[2]})`);
      add("Error", parts[3]);
    } else {
      add("File", parts[1]);
      add("Error", parts[2]);
    }
  }
  return rows;
}

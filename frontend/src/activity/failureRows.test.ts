import { describe, expect, it } from "vitest";
import { failedOperationRows } from "./failureRows";

describe("the rows of a failed sync", () => {
  it("name each file that did not sync and its error, then how many more", () => {
    expect(
      failedOperationRows(
        "3 operation(s) failed: docs/a b.txt (upload): permission denied: /x; old.txt (delete to_remote): " +
          "directory not found; c.txt: file changed during the sync; and 1 more",
      ),
    ).toEqual([
      { label: "Failed", value: "3" },
      { label: "File", value: "docs/a b.txt (upload)" },
      { label: "Error", value: "permission denied: /x" },
      { label: "File 2", value: "old.txt (delete to_remote)" },
      { label: "Error 2", value: "directory not found" },
      { label: "File 3", value: "c.txt" },
      { label: "Error 3", value: "file changed during the sync" },
      { label: "More", value: "1 more" },
    ]);
  });

  it("keep an entry without a file as its error", () => {
    expect(failedOperationRows("1 operation(s) failed: (task panic): out of memory")).toEqual([
      { label: "Failed", value: "1" },
      { label: "Error", value: "(task panic): out of memory" },
    ]);
  });

  it.each([null, "", "Connection refused", "Job timed out after 300s"])("leave any other detail alone: %s", (detail) => {
    expect(failedOperationRows(detail)).toBeNull();
  });
});

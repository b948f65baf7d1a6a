import { describe, expect, it } from "vitest";
import { row_keys } from "./row_keys.js";

describe("row_keys", () => {
  it("gives every row its own key, whatever ids repeat or look like", () => {
    const ids = ["a", "a", "1:a", "0:a", undefined, "undefined", null, 7, "7", "a"];
    const keys = row_keys(ids.map((id) => ({ id })));
    expect(new Set(keys).size).toBe(ids.length);
    // A row whose id is shown once keeps a key made of it alone, so it stays the same row
    // when the list around it changes.
    expect(row_keys([{ id: "b" }, { id: "a" }])[1]).toBe(row_keys([{ id: "a" }])[0]);
  });
});

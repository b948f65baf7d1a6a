import { describe, expect, it } from "vitest";
import { panel_covers_thread } from "./layout.js";

describe("where the artifact panel goes", () => {
  it.each([
    // width, sidebar open, over the thread
    [560, false, true],
    [659, false, true],
    [660, false, false],
    [560, true, true],
    [899, true, true],
    [900, true, false],
    [1280, true, false],
    [0, true, false],
    [undefined, false, false],
  ])("a workspace %s px wide, sidebar open %s: over the thread %s", (width, sidebar, over) => {
    expect(panel_covers_thread(width, sidebar)).toBe(over);
  });
});

import { describe, expect, it } from "vitest";
import { PIECE_LENGTH, live_pieces, piece_end } from "./live_pieces.js";

const lines = (count, line) => Array.from({ length: count }, (_, i) => line(i)).join("\n");
const SHAPES = {
  "list items": lines(400, (i) => `- item ${i} with a few words of text to read`),
  "a table": `| n | square |\n|---|---|\n${lines(1000, (i) => `| ${i} | ${i * i} |`)}`,
  "a fenced block": `~~~js\n${lines(400, (i) => `const v${i} = ${i};`)}\n~~~\nafter`,
  "indented lines": lines(400, (i) => `    indented code line ${i}`),
  "one long line": Array.from({ length: 4000 }, (_, i) => `word${i}`).join(" "),
  "one long word": "x".repeat(40 * PIECE_LENGTH),
  "sections": lines(600, (i) => (i % 6 === 0 ? `## Section ${i}` : `- point ${i} of the section`)),
};
const markdown_of = (result) => result.pieces.map((p) => p.markdown);

describe("live_pieces", () => {
  it.each(Object.entries(SHAPES))("never changes a finished piece of %s as it grows", (_, text) => {
    const whole = live_pieces(text);
    let prior = null;
    for (let end = 0; end <= text.length; end += 97) {
      const grown = live_pieces(text.slice(0, end), prior);
      const finished = markdown_of(grown).slice(0, grown.finished_count);
      expect(finished).toEqual(markdown_of(whole).slice(0, grown.finished_count));
      // Starting afresh gives what growing gave.
      expect(markdown_of(grown)).toEqual(markdown_of(live_pieces(text.slice(0, end))));
      prior = grown;
    }
  });

  it.each(Object.entries(SHAPES))("cuts %s into pieces of bounded length", (_, text) => {
    const { pieces } = live_pieces(text);
    expect(pieces.length).toBeGreaterThan(2);
    for (const piece of pieces) {
      expect(piece.markdown.length).toBeLessThanOrEqual(16 * PIECE_LENGTH + 100);
    }
  });

  it("puts the cut pieces back together as the text", () => {
    for (const text of Object.values(SHAPES)) {
      const { pieces } = live_pieces(text);
      const context = /^(?:~~~js\n|\| n \| square \|\n\|---\|---\|\n)/;
      const own = pieces.map((p, i) => (i === 0 ? p.markdown : p.markdown.replace(context, "")));
      expect(own.join("")).toBe(text);
    }
  });

  it("repeats a table's head and a fence's opening line in the pieces that continue them", () => {
    const table = live_pieces(SHAPES["a table"]).pieces;
    expect(table[0].continues_table).toBe(false);
    for (const piece of table.slice(1)) {
      expect(piece.continues_table).toBe(true);
      expect(piece.markdown.startsWith("| n | square |\n|---|---|\n|")).toBe(true);
    }
    const fenced = live_pieces(SHAPES["a fenced block"]).pieces;
    for (const piece of fenced.slice(1)) {
      expect(piece.markdown.startsWith("~~~js\nconst")).toBe(true);
    }
  });

  it.each([
    ["a short block", "a\nb\nc", -1],
    ["a line feed past the length before a heading", `${"a".repeat(PIECE_LENGTH)}\n## b`, PIECE_LENGTH + 1],
    ["a line feed past the length before what may be a heading", `${"a".repeat(PIECE_LENGTH)}\n##`, -1],
    ["a line feed past the length before a word of hashes", `${"a".repeat(PIECE_LENGTH)}\n#b\nc`, -1],
    ["a line feed past the length before an ordinary line", `${"a".repeat(PIECE_LENGTH)}\nb`, -1],
    ["a line feed past twice the length before an ordinary line", `${"a".repeat(2 * PIECE_LENGTH)}\nb`, 2 * PIECE_LENGTH + 1],
    ["a line feed whose next line has not begun", `${"a".repeat(PIECE_LENGTH)}\n`, -1],
    ["a line feed before an indented line", `${"a".repeat(2 * PIECE_LENGTH)}\n  b\nc`, 2 * PIECE_LENGTH + 5],
    ["a line feed before a table row", `${"a".repeat(2 * PIECE_LENGTH)}\n|b|\nc`, 2 * PIECE_LENGTH + 5],
  ])("ends a piece of %s where it may", (_, text, end) => {
    expect(piece_end(text, 0)).toBe(end);
  });
});

import { Lexer } from "marked";
import { describe, expect, it } from "vitest";
import { setext_rule } from "./setext_rule.js";
import { text_of_pieces } from "../testing/random_text.js";

// The library's own expressions, before any twin replaces them.
const ORIGINALS = {
  gfm: new RegExp(Lexer.rules.block.gfm.lheading.source),
  gfm_after_def: new RegExp(Lexer.rules.block.gfm.lheadingAfterDef.source),
  normal: new RegExp(Lexer.rules.block.normal.lheading.source),
};

const PIECES = [
  "a", "word", " ", "  ", "    ", "\t", "\n", "\n", "\n", "\r", "\u2028", "=", "==", "-", "---", "- ",
  "* ", "1. ", "2) ", "# ", "> ", "```", "~~~", "|", "|---|", ":-:", "<div>", "<!--", "***", "___",
  "é", "😀",
];

const text_of = (seed, count) => text_of_pieces(PIECES, seed, count);

const same = (twin, original, text) => {
  const expected = original.exec(text);
  const found = twin.exec(text);
  expect(found === null ? null : [...found], JSON.stringify(text)).toEqual(
    expected === null ? null : [...expected],
  );
  expect(twin.test(text)).toBe(expected !== null);
};

describe("setext_rule", () => {
  it.each(Object.keys(ORIGINALS))("matches as the library's %s expression does", (name) => {
    const original = ORIGINALS[name];
    const twin = setext_rule(original);
    expect(twin).not.toBeNull();
    const cases = [
      "Title\n===", "Title\n===\n\n\nnext", "Title\n  ---  \nmore", "a\nb\n-\n", "a\n\n===",
      "a\n   \n---", "\n===", "\na\n===", "a\r\n===", "a\u2028b\n===", "- item\n===", "    code\n===",
      "> quote\n---", "a\n> quote\n---", "a\n# h\n===", "a\n```\n===", "a\n<div>\n===",
      "a\n| x |\n---", "a\n***\n---", "a\n====x", "a\n    ===", "a\n ===\t\n", "", "a", "=\n=",
    ];
    for (const text of cases) {
      same(twin, original, text);
    }
    for (let i = 0; i < 3000; i++) {
      same(twin, original, text_of(i + 7, 2 + (i % 40)));
    }
  });

  it("answers the same after any earlier match", () => {
    const twin = setext_rule(ORIGINALS.gfm);
    expect(twin.exec("long title here\n===")?.[0]).toBe("long title here\n===");
    expect(twin.exec("b\n-")?.[1]).toBe("b");
  });

  it("leaves any other expression alone", () => {
    for (const regex of [/^a/, new RegExp(ORIGINALS.gfm.source, "i"), /^(?!a)((?:.|\n(?!b))+?)\n=/]) {
      expect(setext_rule(regex)).toBeNull();
    }
  });
});

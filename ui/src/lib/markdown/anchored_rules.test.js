import { Lexer, Marked } from "marked";
import { describe, expect, it } from "vitest";
import { anchor_rules, anchored, matches_at_start_only } from "./anchored_rules.js";
import { text_of_pieces } from "../testing/random_text.js";

describe("matches_at_start_only", () => {
  it.each([
    [/^a/, true],
    [/^a|^b/, true],
    [/^(?:a|b)c/, true],
    [/^a\|b/, true],
    [/^[|b]c|^d/, true],
    [/^a|b/, false],
    [/a^/, false],
    [/[|^]a/, false],
    [/\^a/, false],
    [/(?:^a)|^b/, false],
    [/^a/g, false],
    [/^a/m, false],
    [/^a/y, false],
  ])("%s: %s", (regex, expected) => {
    expect(matches_at_start_only(regex)).toBe(expected);
  });
});

describe("anchored", () => {
  const original = /^(a+)(b)?/i;
  const twin = anchored(original);

  it("answers as the expression it stands for, whatever it matched before", () => {
    for (const text of ["aab", "AAAx", "xaab", "", "ba", "aaaaaaaaab"]) {
      expect(twin.exec(text)).toEqual(original.exec(text));
      expect(twin.test(text)).toBe(original.test(text));
      expect(text.replace(twin, "<$1>")).toBe(text.replace(original, "<$1>"));
      expect(text.search(twin)).toBe(text.search(original));
      expect(text.split(twin)).toEqual(text.split(original));
    }
  });

  it("is made once per expression, and leaves other expressions alone", () => {
    expect(anchored(original)).toBe(twin);
    const global = /^a/g;
    expect(anchored(global)).toBe(global);
  });

  it("is made once for expressions made anew with the same source and flags", () => {
    const made = (indent) => new RegExp(`^ {0,${indent}}(?:[*+-]|\\d{1,9}[.)])`);
    expect(anchored(made(3))).toBe(anchored(made(3)));
    expect(anchored(made(3))).not.toBe(anchored(made(4)));
    expect(anchored(new RegExp("^a", "i"))).not.toBe(anchored(new RegExp("^a")));
    // Past the bound, each still answers as its own expression.
    for (let indent = 0; indent < 2000; indent += 1) {
      const twin = anchored(made(indent));
      expect(twin.exec(`${" ".repeat(indent)}- x`)?.[0]).toBe(`${" ".repeat(indent)}-`);
      expect(twin.test(`${" ".repeat(indent + 1)}- x`)).toBe(false);
    }
  });
});

// Texts of every construct the rules look for, in pieces drawn by a fixed sequence.
const PIECES = [
  "a", "word", " ", "  ", "    ", "\t", "\n", "\n\n", "# ", "## ", "> ", "- ", "* ", "+ ", "1. ", "2) ",
  "---", "***", "___", "===", "~~~", "```", "|", "|---|", ":-:", "<div>", "</div>", "<!-- x -->", "<b>",
  "[a]: http://x.y", "[a]", "(", ")", "[", "]", "*", "_", "~", "`", "\\", "http://x.org", "www.x.org",
  "me@x.org", "[ ] ", "[x] ", "&amp;", "é",
];

const text_of = (seed, count) => text_of_pieces(PIECES, seed, count);

describe("anchor_rules", () => {
  it("leaves what the Markdown library makes of a text as it was", () => {
    const markdown = new Marked({ gfm: true, breaks: true });
    const texts = Array.from({ length: 1500 }, (_, i) => text_of(i + 1, 5 + (i % 80)));
    const before = texts.map((text) => markdown.parse(text));
    anchor_rules(Lexer.rules.block.gfm);
    anchor_rules(Lexer.rules.inline.breaks);
    anchor_rules(new Lexer().tokenizer.rules.other);
    for (const rule of [Lexer.rules.block.gfm.hr, Lexer.rules.block.gfm.lheading, Lexer.rules.inline.breaks.url]) {
      expect(rule.sticky).toBe(true);
    }
    texts.forEach((text, i) => {
      expect(markdown.parse(text), JSON.stringify(text)).toBe(before[i]);
    });
  });
});

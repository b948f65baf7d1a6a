// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { render_markdown, split_markdown_blocks } from "./markdown.js";
import { MAX_LINEAR_GROWTH, growth } from "../testing/growth.js";

describe("render_markdown", () => {
  it("keeps single line breaks and renders GitHub tables", () => {
    expect(render_markdown("one\ntwo")).toBe("<p>one<br>two</p>\n");
    const table = render_markdown("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(table).toContain("<table>");
    expect(table).toContain("<td>1</td>");
  });

  it.each([
    ["a script element", "Hi <script>alert(1)</script>", /<script/i],
    ["an event attribute", '<img src="data:image/png;base64,AA" onerror="alert(1)">', /onerror/i],
    ["a style element", "<style>body{display:none}</style>text", /<style/i],
    ["an SVG element", '<svg><circle r="4"/></svg>', /<svg|<circle/i],
    ["a javascript link", "[x](javascript:alert(1))", /javascript:/i],
    ["a MathML element", "<math><mi>x</mi></math>", /<math|<mi/i],
    ["a popover, which would lift itself above the window", '<div popover id="p">x</div>', /popover/i],
    ["a popover's invoker", '<button popovertarget="p" popovertargetaction="show">y</button>', /popover/i],
    ["an invoker command", '<button commandfor="d" command="show-modal">y</button>', /command/i],
  ])("removes %s", (_, source, forbidden) => {
    expect(render_markdown(source)).not.toMatch(forbidden);
  });

  it("keeps ordinary inline HTML and links", () => {
    const html = render_markdown("**bold** <em>em</em> [site](https://example.org)");
    expect(html).toContain("<strong>bold</strong>");
    expect(html).toContain("<em>em</em>");
    expect(html).toContain('<a href="https://example.org">site</a>');
  });
});

// Every piece boundary must leave the rendered result as the whole text gives it.
const SAMPLES = [
  "Para one\nline two\n\nPara **two**\n\n\n\n# Heading\n\nLast",
  "- a\n- b\n\n- c loose\n\nAfter the list",
  "1. one\n\n2. two\n\n10) ten\n\nText",
  "- item\n\n  continued inside the item\n\nOutside",
  "Code:\n\n    indented code\n\n    more code\n\nEnd",
  "> quote\n\n> another quote\n\nplain",
  "| a | b |\n|---|---|\n| 1 | 2 |\n\nTable done",
  "Setext\n===\n\n---\n\n* * *\n\nRule done",
  "[ref link][r] here\n\ntext\n\n[r]: https://example.org",
  "<div>\n\n*inside*\n\n</div>\n\nafter",
  "~~~\na\n\nb\n~~~\n\nafter",
  "Trailing blank lines\n\n\n",
  "\n\nLeading blank lines",
  "Tab\n\n\tindented\n\nend",
  "-not a list\n\n+ plus item\n\n+ another",
  "<!-- a\n\ncomment -->\n\ntext",
  "Word\n\n<https://example.org>\n\nend",
];

describe("split_markdown_blocks", () => {
  it.each(SAMPLES)("renders %j in pieces exactly as in one piece", (text) => {
    expect(split_markdown_blocks(text).map(render_markdown).join("")).toBe(render_markdown(text));
  });

  it("splits prose at blank lines before lines that start a block of their own", () => {
    expect(split_markdown_blocks("a\n\nb\n\n\n# c")).toEqual(["a", "b", "# c"]);
  });

  it("keeps list items, indented lines and raw HTML with the block above", () => {
    expect(split_markdown_blocks("- a\n\n- b\n\n  c\n\nd")).toEqual(["- a\n\n- b\n\n  c", "d"]);
    expect(split_markdown_blocks("<p>x</p>\n\ny")).toEqual(["<p>x</p>\n\ny"]);
  });

  // Each line opening a bracket once cost a search for its closing one to the end of the text.
  it("splits a text of many lines that open brackets in one pass", () => {
    const text = (n) => Array.from({ length: n }, (_, i) => `[note ${i} without its end`).join("\n\n");
    expect(split_markdown_blocks(text(10_000))).toHaveLength(10_000);
    expect(growth(text, split_markdown_blocks, 10_000)).toBeLessThan(MAX_LINEAR_GROWTH);
  });

  it("gives a long reply many pieces, so its growing end can be rendered alone", () => {
    const text = Array.from({ length: 500 }, (_, i) => `Paragraph ${i} with *some* text.`).join(
      "\n\n",
    );
    expect(split_markdown_blocks(text)).toHaveLength(500);
  });
});

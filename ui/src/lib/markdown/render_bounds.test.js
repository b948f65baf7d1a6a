// @vitest-environment jsdom
import { Marked, marked } from "marked";
import { describe, expect, it } from "vitest";
import { render_markdown } from "./markdown.js";
import { MAX_QUOTE_RETURNS } from "./quote_runs.js";
import { DELIMITER_WINDOW, HTML_WINDOW } from "./search_windows.js";
import { TEXT_WINDOW } from "./space_runs.js";
import { MAX_LINEAR_GROWTH, growth } from "../testing/growth.js";

// The library as it is, with the same options, to compare with.
const plain = new Marked({ gfm: true, breaks: true });

const repeat = (count, make) => Array.from({ length: count }, (_, i) => make(i)).join("");

// Texts long enough that every cut and window takes part, with what lies across a cut:
// addresses with marks in them, links, entities, code, runs of spaces, emphasis.
const SAME_AS_THE_LIBRARY = [
  ["a long run of spaces between words", `one${" ".repeat(5000)}two`],
  ["a long run of spaces ending a line", `one${" ".repeat(5000)}\ntwo`],
  ["spaces in code", `\`a${" ".repeat(3000)}b\` and ${"x ".repeat(400)}`],
  [
    "prose with links, addresses and entities every few words",
    repeat(
      120,
      (i) =>
        `see www.example.org/a_${i} or mail first_last.${i}@example.com &amp; *em ${i}* ` +
        `__strong__ ~~gone~~ \`code_${i}\` https://example.org/x_${i}   `,
    ),
  ],
  ["addresses made of marks", repeat(150, (i) => `a_b_c_${i}@example.com _x_ `)],
  ["marks without spaces", "__a_".repeat(DELIMITER_WINDOW / 5)],
  ["strike-through marks without spaces", "~~a~".repeat(300)],
  ["backticks without spaces", "`a``".repeat(300)],
  ["tilde runs", "~~~a~~".repeat(300)],
  ["addresses as long as an address may be", repeat(50, (i) => `x ${"a_".repeat(30)}${i}@example.com`)],
  ["a word longer than the window", `${"w".repeat(TEXT_WINDOW * 5)} end`],
  [
    "a mark inside a word at the end of an emphasis's window",
    `_a${" w".repeat(DELIMITER_WINDOW / 2)}`.slice(0, DELIMITER_WINDOW - 2) + "x_y and after",
  ],
  ["emphasis that closes within the window", `_${"a ".repeat(200)}a_ and **${"b ".repeat(300)}b**`],
  ["a quote with a few lazy lines", "> a\nb\n".repeat(MAX_QUOTE_RETURNS - 1)],
  ["a long quote of quoted lines only", "> line\n".repeat(2000)],
  ["raw HTML forms that close", "a <!-- note --> b <?x y?> c <!DOCTYPE html> d <![CDATA[ e ]]> f"],
];

// Pieces of Markdown, and of what lies near a cut, for random texts.
const PIECES = [
  "> ", "- ", "1. ", "# ", "a", "word", "b_c", "_", "__", "*", "**", "~", "~~", "`", "``", " ",
  "   ", "\n", "\n", "\n\n", "www.x.org", "http://e.com/a_b", "a@b.co", "x_y.z@ex.com",
  "&amp;", "&#35;", "<b>", "</b>", "<!-- c -->", "<?p ?>", "[l](u)", "[r]", "[r]: http://r\n",
  "|a|b|\n|-|-|\n", "```\n", "    ", "\\", "!", "[", "]", "(", ")", "<", ">", "===\n",
  "---\n", "\t",
];

function random_texts(count, seed) {
  let state = seed;
  const next = () => {
    state = (state * 1103515245 + 12345) & 0x7fffffff;
    return state / 0x7fffffff;
  };
  return Array.from({ length: count }, () => {
    const length = 50 + Math.floor(next() * 1500);
    let text = "";
    while (text.length < length) {
      text += PIECES[Math.floor(next() * PIECES.length)];
    }
    if (next() < 0.3) {
      text = text.replace(" ", " ".repeat(300 + Math.floor(next() * 600)));
    }
    return next() < 0.2 ? text + "a_b".repeat(100) : text;
  });
}

describe("the bounds on the Markdown step", () => {
  it.each(SAME_AS_THE_LIBRARY)("render %s as the library does", (_, text) => {
    expect(marked.parse(text)).toBe(plain.parse(text));
  });

  it("render random texts of Markdown's pieces as the library does", () => {
    for (const text of random_texts(400, 20261216)) {
      expect(marked.parse(text), JSON.stringify(text)).toBe(plain.parse(text));
    }
  });

  it("takes a quote whose lines keep going back and forth as several quotes, every line kept", () => {
    const text = repeat(3 * MAX_QUOTE_RETURNS, (i) => `> quoted ${i}\nlazy ${i}\n`);
    const html = marked.parse(text);
    expect(html.match(/<blockquote>/g)).toHaveLength(3);
    for (let i = 0; i < 3 * MAX_QUOTE_RETURNS; i++) {
      expect(html).toContain(`quoted ${i}`);
      expect(html).toContain(`lazy ${i}`);
    }
  });

  it("shows the marks of an emphasis that closes further away than its window", () => {
    const far = `_${"a ".repeat(DELIMITER_WINDOW)}a_`;
    expect(marked.parse(far)).not.toContain("<em>");
    expect(marked.parse(far)).toContain("_a a");
  });

  it("shows a comment that closes further away than its window as text", () => {
    const far = `a <!--${" x".repeat(HTML_WINDOW)} --> b`;
    expect(marked.parse(far)).toContain("&lt;!--");
  });

  it.each([
    ["letters", `${"n".repeat(65)}@example.com`],
    ["marks", `${"a_".repeat(200)}b@example.com`],
    ["marks and then letters", `${"x_".repeat(20)}${"y".repeat(30)}@example.com`],
  ])("links no part of an address whose name of %s is longer than a name can be", (_, text) => {
    expect(marked.parse(text)).toBe(`<p>${text}</p>\n`);
  });

  it("links an address whose name is as long as a name can be", () => {
    expect(marked.parse(`${"n".repeat(64)}@example.com`)).toContain("mailto:");
  });

  // Each of these took from 6 to 20 seconds here before (a few seconds to a minute in the
  // web view), growing with the square of the text's length.
  const HOSTILE = [
    ["a run of spaces", (n) => `a${" ".repeat(10 * n)}b`, 2000],
    ["quotes ended by headings, with lazy lines", (n) => "> # a\nb\n".repeat(n), 1000],
    ["quoted list items with lazy lines", (n) => "> - a\nb\n".repeat(n), 2000],
    ["marks inside one long run of address characters", (n) => "__a_".repeat(n), 1000],
    ["strike-through marks inside one run", (n) => "~~a~".repeat(n), 2000],
    ["openers whose only closer is at the end", (n) => `${"_a ".repeat(n)}a_`, 1000],
  ];
  it.each(HOSTILE)("renders %s in a time in proportion to its length", (_, make, size) => {
    expect(render_markdown(make(size)).length).toBeGreaterThan(0);
    expect(growth(make, (text) => marked.parse(text), size)).toBeLessThan(MAX_LINEAR_GROWTH);
  });
});

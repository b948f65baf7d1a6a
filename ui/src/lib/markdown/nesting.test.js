// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { Marked, marked } from "marked";
import { afterEach, describe, expect, it, vi } from "vitest";
import { render_markdown } from "./markdown.js";
import { MAX_CONTAINER_DEPTH, MAX_INLINE_DEPTH, bound_container_nesting } from "./nesting.js";

const JOINER = "\u2060";
const N = MAX_CONTAINER_DEPTH;
const repeat = (unit, count) => unit.repeat(count);
// Lines of a list nested by two more spaces each, `levels` deep.
const indented_list = (levels) =>
  Array.from({ length: levels }, (_, i) => `${repeat("  ", i)}- level ${i + 1}`).join("\n");

describe("bound_container_nesting", () => {
  it.each([
    ["quotes below the bound", `${repeat(">", N - 1)} x`],
    ["quotes at the bound", `${repeat(">", N)} x`],
    ["spaced quotes at the bound", `${repeat("> ", N)}x`],
    ["bullets at the bound", `${repeat("- ", N)}x`],
    ["ordinals at the bound", `${repeat("1. ", N)}x`],
    ["quotes and lists mixed at the bound", `${repeat("> * ", N / 2)}x`],
    ["a list indented to the bound", indented_list(N)],
    ["a rule of many dashes", repeat("- ", 3 * N).trim()],
    ["a rule of many stars inside quotes", `${repeat(">", N)} ${repeat("* ", 3 * N)}`],
    ["prose with markers inside its lines", `a ${repeat("> ", 3 * N)}\nb ${repeat("- ", 3 * N)}`],
    ["blank and indented lines", `x\n\n${repeat(" ", 8 * N)}\n${repeat(" ", 8 * N)}code`],
  ])("leaves %s as it is", (_, text) => {
    expect(bound_container_nesting(text)).toBe(text);
  });

  it.each([
    ["quotes", `${repeat(">", N + 1)} x`, `${repeat(">", N)}${JOINER}> x`],
    ["spaced quotes", `${repeat("> ", N + 3)}x`, `${repeat("> ", N)}${JOINER}${repeat("> ", 3)}x`],
    ["bullets", `${repeat("- ", N + 1)}x`, `${repeat("- ", N)}${JOINER}- x`],
    ["ordinals", `${repeat("1) ", N + 1)}x`, `${repeat("1) ", N)}${JOINER}1) x`],
    ["a list item indented past the bound", `${repeat("  ", N)}- x`, `${repeat("  ", N)}${JOINER}- x`],
    ["a quote after wide indentation", `${repeat("\t", N / 2)}> x`, `${repeat("\t", N / 2)}${JOINER}> x`],
  ])("makes the marker past the bound plain text: %s", (_, text, bounded) => {
    expect(bound_container_nesting(text)).toBe(bounded);
  });

  it("bounds every line on its own", () => {
    const deep = `${repeat(">", N + 5)} x`;
    const lines = bound_container_nesting(`${deep}\nplain\n${deep}`).split("\n");
    expect(lines).toEqual([lines[0], "plain", lines[0]]);
    expect(lines[0].indexOf(JOINER)).toBe(N);
  });
});

// Nested elements of `tag` around the deepest text in the HTML.
const depth_of = (html, tag) => {
  const box = document.createElement("div");
  box.innerHTML = html;
  let depth = 0;
  for (let e = box.querySelector(tag); e; e = e.querySelector(`:scope > ${tag}, :scope > * > ${tag}`)) {
    depth += 1;
  }
  return depth;
};

describe("render_markdown with deep nesting", () => {
  // Each of these made the Markdown step throw "Maximum call stack size exceeded", or run for
  // minutes first.
  const mixed = Array.from({ length: 30_000 }, (_, i) => (i % 3 === 0 ? "> " : ">"))
    .join("")
    .slice(0, 60_000);
  it.each([
    ["200,000 quote markers", repeat(">", 200_000), "blockquote", N],
    ["60,000 bytes of mixed quote markers", mixed, "blockquote", N],
    ["a line of 20,000 bullets", `${repeat("- ", 20_000)}x`, "ul", N],
    ["a list indented 500 levels deep", indented_list(500), "ul", N],
    ["20,000 nested strong spans", `${repeat("**a ", 20_000)}x${repeat(" a**", 20_000)}`, "strong", MAX_INLINE_DEPTH],
    ["20,000 nested struck spans", `${repeat("~~a ", 20_000)}x${repeat(" a~~", 20_000)}`, "del", MAX_INLINE_DEPTH],
    ["one run of 30,000 stars on each side", `${repeat("*", 30_000)}a${repeat("*", 30_000)}`, "strong", MAX_INLINE_DEPTH],
  ])("renders %s in bounded depth", (_, text, tag, bound) => {
    const html = render_markdown(text);
    const depth = depth_of(html, tag);
    expect(depth).toBeGreaterThan(1);
    expect(depth).toBeLessThanOrEqual(bound);
  });

  it("shows what lies past the bound as text", () => {
    const html = render_markdown(`${repeat(">", N + 2)} deepest`);
    expect(depth_of(html, "blockquote")).toBe(N);
    expect(html).toContain(`${JOINER}&gt;&gt; deepest`);
  });

  // Ordinary nesting renders as the Markdown library alone renders it.
  const unbounded = new Marked({ gfm: true, breaks: true });
  it.each([
    "> quote\n> > nested\n> > > deeper\n\nafter",
    "- a\n  - b\n    - c\n      - d\n        1. e\n           > f",
    "1. one\n   - two\n     > three\n     > - four",
    "***bold italic*** and **bold *italic* ~~struck **bold**~~**",
    "[link with **bold** and ![image](a.png)](https://example.org) *[em link](x)*",
    "| a | *b* |\n|---|---|\n| **1** | [2](y) |",
    `${indented_list(6)}\n\n${repeat(">", 5)} five`,
  ])("renders %j as before", (text) => {
    const html = DOMPurify.sanitize(unbounded.parse(text), {
      USE_PROFILES: { html: true },
      FORBID_TAGS: ["style"],
    });
    expect(render_markdown(text)).toBe(html);
  });
});

describe("render_markdown when the Markdown step fails", () => {
  afterEach(() => vi.restoreAllMocks());

  it("shows the text as plain, escaped text", () => {
    vi.spyOn(marked, "lexer").mockImplementation(() => {
      throw new RangeError("Maximum call stack size exceeded");
    });
    expect(render_markdown('<img src=x onerror="alert(1)"> & **b**\nnext')).toBe(
      "<p>&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; **b**<br>next</p>",
    );
  });
});

// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { describe, expect, it, vi } from "vitest";
import { load_markdown, sanitize, sanitizing_tree } from "../markdown/index.js";
import { grow, start_growth } from "./growing.js";

await load_markdown();

const nodes_of = (html) => {
  const template = document.createElement("template");
  template.innerHTML = html;
  return [...template.content.childNodes];
};

const lines = (count, line) => Array.from({ length: count }, (_, i) => line(i)).join("\n");

const BLOCKS = {
  "a block of inline elements": `<div>\n${lines(300, (i) => `Line ${i}, <b>bold</b> and <i>${i}</i>.`)}\n</div>\n`,
  "nested blocks": `<div><div>${lines(40, (i) => `<p>para <em>${i}</em></p>`)}</div><ul>${lines(60, (i) => `<li>item <b>${i}</b><ul><li>under ${i}</li></ul></li>`)}</ul></div>`,
  "a table": `<table><thead><tr><th>n</th></tr></thead><tbody>${lines(200, (i) => `<tr><td>${i}</td><td>x</td></tr>`)}</tbody></table>`,
  "several top-level nodes": `<p>a</p>\n${lines(80, (i) => `<blockquote><p>q ${i}</p></blockquote>`)}\ntail text`,
  "one long text": `<pre>${"x".repeat(20000)}</pre>`,
};

describe("growing a block into the page", () => {
  it.each(Object.entries(BLOCKS))("ends with the tree of %s, its end first, a bounded length a step", (_, html) => {
    const page = document.createElement("div");
    page.innerHTML = "<p>above</p><p>below</p>";
    const below = page.lastChild;
    const growth = start_growth(nodes_of(html), page, below);
    const budget = 500;
    const last_word = html.replace(/<[^>]*>/g, "").trim().split(/\s+/).at(-1);
    let shown = 0;
    let steps = 0;
    for (let whole = false; !whole; steps += 1) {
      whole = grow(growth, budget);
      const now = page.textContent.length;
      // A text longer than a step goes in whole, else a step adds at most a step's text.
      expect(now - shown <= budget || steps === 0 || html.includes("x".repeat(budget))).toBe(true);
      expect(page.textContent).toContain(last_word);
      expect(page.lastChild).toBe(below);
      shown = now;
    }
    expect(page.innerHTML).toBe(`<p>above</p>${html}<p>below</p>`);
    const text = nodes_of(html).reduce((sum, node) => sum + node.textContent.length, 0);
    expect(steps).toBeGreaterThanOrEqual(html.includes("x".repeat(budget)) ? 1 : Math.ceil(text / budget));
    expect(growth.placed).toEqual([...page.childNodes].slice(1, -1));
  });

  it("holds at its top level all it put into the page, so that taking those out undoes it", () => {
    const page = document.createElement("div");
    page.innerHTML = "<p>kept</p>";
    const growth = start_growth(nodes_of(BLOCKS["nested blocks"]), page, null);
    grow(growth, 300);
    grow(growth, 300);
    for (const node of growth.placed) {
      node.remove();
    }
    expect(page.innerHTML).toBe("<p>kept</p>");
  });
});

// What the sanitizer takes out or changes, inside containers deep and long enough to be
// sanitized in parts.
const HOSTILE = [
  "<p>a <b>b</b> <i>c</i></p><p>d</p>",
  "<script>alert(1)</script><custom-x>kept <b>text</b></custom-x><font color=red>f</font>",
  "<style>p{}</style><xmp>&lt;b&gt;</xmp><noembed><b>x</b></noembed>",
  '<form><input name="attributes"><input name="nodeName"><b>in form</b></form>',
  "<svg><foreignObject><div><img src=x onerror=alert(1)></div></foreignObject><p>x</p></svg>",
  "<math><mi><b>x</b></mi><mtext><table><mglyph><style><img src=x onerror=alert()></style></mglyph></table></mtext></math>",
  '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>"></svg>',
  "<!-- <img src=x onerror=1> --><p>a</p><!-- fine --><?pi x?>",
  "<template><img src=x onerror=alert(1)><b>t</b></template>",
  '<section popover id="x" onclick="y"><button popovertarget="x">b</button><a href="javascript:alert(1)">l</a><a href="https://e.org/" for="q">ok</a></section>',
  "<table><tbody><tr><td><b>1</b></td><td onmouseover=x>2</td></tr><tr><th>h</th></tr></tbody></table>",
  '<img name="cookie"><img id="getElementById"><a name="location">n</a>',
  '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>',
  "<span>&lt;img src=x&gt;<b>b</b></span><i>&lt;b&gt;</i><em>&lt;/em&gt;</em>",
  "<textarea><b>x</b></textarea><title>&lt;/title&gt;</title><iframe srcdoc='<b>'></iframe>",
  "<ul><li>one<ul><li><a href='data:text/html,x'>two</a></li></ul></li><li><img src='data:image/png;base64,AA'></li></ul>",
  "<details open><summary>s</summary><blockquote><p>q</p></blockquote></details>",
];

const nested = (inner, depth) => "<div>".repeat(depth) + inner + "</div>".repeat(depth);

// Grows `html` sanitized a part of `part_size` at a time into a page; answers its HTML
// and the sanitizer's calls, each call's growth step.
function grow_sanitized(html, part_size, characters = 40) {
  const sanitizer = vi.spyOn(DOMPurify, "sanitize");
  try {
    const page = document.createElement("div");
    const tree = sanitizing_tree(html, part_size);
    const growth = start_growth(tree.nodes, page, null, tree);
    const calls = [];
    for (let step = 0, whole = false; !whole; step += 1) {
      const before = sanitizer.mock.calls.length;
      whole = grow(growth, characters);
      calls.push(sanitizer.mock.calls.length - before);
    }
    // In place, never the whole text.
    expect(sanitizer.mock.calls.filter(([dirty]) => typeof dirty === "string")).toEqual([]);
    return { html: page.innerHTML, calls };
  } finally {
    sanitizer.mockRestore();
  }
}

describe("growing a block sanitized as it grows", () => {
  it.each(HOSTILE)("ends with what the whole sanitizer gives: %s", (markup) => {
    const html = `\n  ${nested(markup.repeat(6), 3)}<div>${markup}</div>${markup}`;
    for (const part of [1, 2, 5, 40]) {
      const grown = grow_sanitized(html, part);
      expect(grown.html).toBe(sanitize(html));
      expect(grown.calls.every((calls) => calls <= 1)).toBe(true);
      if (part < 5) {
        expect(grown.calls.filter((calls) => calls > 0).length).toBeGreaterThan(2);
      }
    }
  });

  it("ends with the same for random trees of all of them", () => {
    let seed = 7;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const containers = ["div", "p", "span", "table", "tr", "td", "ul", "li", "form", "svg", "b", "custom-y"];
    const tree = (depth) => {
      let html = "";
      for (let i = random(4) + 1; i > 0; i -= 1) {
        if (depth > 0 && random(3) > 0) {
          const tag = containers[random(containers.length)];
          html += `<${tag} title="t${random(9)}" onclick="x">${tree(depth - 1)}</${tag}>`;
        } else {
          html += HOSTILE[random(HOSTILE.length)];
        }
      }
      return html;
    };
    for (let n = 0; n < 60; n += 1) {
      const html = tree(4);
      expect(grow_sanitized(html, 1 + random(8), 1 + random(200)).html).toBe(sanitize(html));
    }
  });

  it("shows the end of one long container after its first part, a bounded part a step", () => {
    const html = nested("<p>line <b>bold</b> and <i>it</i></p>".repeat(3000) + "<p>the end</p>", 1);
    const page = document.createElement("div");
    const tree = sanitizing_tree(html, 300);
    const growth = start_growth(tree.nodes, page, null, tree);
    grow(growth, 2000);
    grow(growth, 2000);
    expect(page.textContent).toContain("the end");
    let steps = 2;
    while (!grow(growth, 2000)) {
      steps += 1;
    }
    expect(page.innerHTML).toBe(sanitize(html));
    // 3,000 paragraphs with 6,000 inline elements and their text: a part for every 300.
    expect(steps).toBeGreaterThanOrEqual(9000 / 300);
  });
});

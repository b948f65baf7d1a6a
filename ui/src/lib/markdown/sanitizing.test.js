// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { describe, expect, it, vi } from "vitest";
import { sanitize, sanitize_in_parts } from "./sanitizing.js";

// What the sanitizer takes out or changes, inside containers deep and long enough to be
// split into parts.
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

// Gives the whole call's HTML without falling back on the whole call; answers how many steps
// it took.
function expect_same(html, part_elements) {
  const calls = vi.spyOn(DOMPurify, "sanitize");
  const parts = sanitize_in_parts(html, part_elements);
  let steps = 1;
  while (!parts.step()) {
    steps += 1;
  }
  const result = parts.html();
  expect(calls.mock.calls.filter(([dirty]) => typeof dirty === "string")).toEqual([]);
  calls.mockRestore();
  expect(result).toBe(sanitize(html));
  return steps;
}

describe("sanitize_in_parts", () => {
  it.each(HOSTILE)("gives what the whole sanitizer gives: %s", (markup) => {
    const html = `\n  ${nested(markup.repeat(6), 3)}<div>${markup}</div>${markup}`;
    for (const part of [1, 2, 5]) {
      expect(expect_same(html, part)).toBeGreaterThan(2);
    }
    expect_same(html, 40);
  });

  it("gives the same for random trees of all of them", () => {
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
      expect_same(tree(4), 1 + random(8));
    }
  });

  it("answers at once for a text without markup", () => {
    const parts = sanitize_in_parts("just text & more");
    expect(parts.step()).toBe(true);
    expect(parts.html()).toBe(sanitize("just text & more"));
  });

  it("bounds what a part sanitizes in a long block of one container", () => {
    const html = nested("<p>line <b>bold</b> and <i>it</i></p>".repeat(3000), 1);
    // 3,000 paragraphs with 6,000 inline elements: a step for every 300, about.
    const steps = expect_same(html, 300);
    expect(steps).toBeGreaterThanOrEqual(9000 / 300);
  });
});

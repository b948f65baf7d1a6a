// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { grow, start_growth } from "./growing.js";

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

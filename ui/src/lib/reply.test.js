// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { PIECE_LENGTH, drawn_piece_html } from "./live_pieces.js";
import { render_markdown } from "./markdown.js";
import { ReplyRenderer } from "./reply.js";

// Counts what is rendered, and renders it.
vi.mock("./markdown.js", async (original) => {
  const markdown = await original();
  return { ...markdown, render_markdown: vi.fn(markdown.render_markdown) };
});

const REPLY =
  "<think>Plan it.</think>Intro with **bold**.\n\nSecond paragraph\nwith a break.\n\n" +
  "- one\n- two\n\n```html Chart\n<div>1</div>\n```\nAfter the chart.\n\n" +
  "| a | b |\n|---|---|\n| 1 | 2 |\n\n```py\nprint(1)\n```   \n\nEnd <em>here</em>.";

// What a renderer that saw nothing before draws for the text.
const fresh = (text) => new ReplyRenderer().segments(text);
const drawn = (segments) =>
  segments.map((s) => (s.type === "text" ? `T:${s.html.join("")}` : `A:${JSON.stringify(s)}`));

describe("ReplyRenderer", () => {
  it.each([1, 3, 7, 16])(
    "draws every prefix of a reply streamed %i characters at a time as a fresh render does",
    (step) => {
      const renderer = new ReplyRenderer();
      for (let end = 0; end <= REPLY.length; end += step) {
        const text = REPLY.slice(0, end);
        expect(drawn(renderer.segments(text)), text).toEqual(drawn(fresh(text)));
      }
      expect(drawn(renderer.segments(REPLY))).toEqual(drawn(fresh(REPLY)));
    },
  );

  it("keeps the objects and HTML of what did not change", () => {
    const renderer = new ReplyRenderer();
    const before = renderer.segments("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three");
    const after = renderer.segments("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three goes on");
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toBe(before[1]);
    expect(after[2]).not.toBe(before[2]);
    expect(after[2].html[0]).toBe(before[2].html[0]);
    expect(after[2].html[1]).toContain("Para three goes on");
  });

  it("follows a text that changed anywhere, not only at its end", () => {
    const renderer = new ReplyRenderer();
    renderer.segments("First.\n\nSecond.");
    expect(drawn(renderer.segments("Changed.\n\nSecond."))).toEqual(drawn(fresh("Changed.\n\nSecond.")));
    expect(renderer.segments("")).toEqual([]);
  });

  it("draws nothing for blank prose", () => {
    const [segment] = fresh("  \n\n ");
    expect(segment.html).toEqual([]);
  });
});

// Long blocks with no blank line in them: list items, table rows, prose lines, a fence.
const LONG =
  "Intro line\n" +
  Array.from({ length: 120 }, (_, i) => `- item **${i}** with [a link](https://example.org/${i})`).join("\n") +
  "\n| n | square |\n|---|---|\n" +
  Array.from({ length: 500 }, (_, i) => `| ${i} | ${i * i} |`).join("\n") +
  "\n\n" +
  Array.from({ length: 120 }, (_, i) => `Prose line ${i} goes on with *emphasis* here.`).join("\n") +
  "\n~~~py\n" +
  Array.from({ length: 150 }, (_, i) => `x${i} = ${i}  # ${"c".repeat(i % 7)}`).join("\n") +
  "\n~~~\nThe end.";

describe("ReplyRenderer while a long reply streams", () => {
  it.each([29, 211, 977])(
    "draws the finished reply as its whole text renders at once, after steps of %i",
    (step) => {
      const renderer = new ReplyRenderer();
      for (let end = 0; end < LONG.length; end += step) {
        renderer.segments(LONG.slice(0, end), true);
      }
      const [finished] = renderer.segments(LONG, false);
      expect(finished.html.join("")).toBe(render_markdown(LONG));
    },
  );

  it("renders a bounded amount of text for each token, however long the block grows", () => {
    const text = Array.from({ length: 600 }, (_, i) => `- point ${i}: a line of a long list, no blank line`).join("\n");
    const renderer = new ReplyRenderer();
    let largest = 0;
    for (let end = 16; end <= text.length; end += 16) {
      render_markdown.mockClear();
      renderer.segments(text.slice(0, end), true);
      const rendered = render_markdown.mock.calls.reduce((sum, [markdown]) => sum + markdown.length, 0);
      largest = Math.max(largest, rendered);
    }
    expect(text.length).toBeGreaterThan(20 * PIECE_LENGTH);
    expect(largest).toBeLessThanOrEqual(5 * PIECE_LENGTH);
  });

  it("keeps the HTML the stream drew when the reply ends, for blocks between blank lines", () => {
    const text = Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\nText ${i}.\n\n\`\`\`js\nx(${i})\n\`\`\`\n\n`).join("");
    const renderer = new ReplyRenderer();
    for (let end = 0; end <= text.length; end += 7) {
      renderer.segments(text.slice(0, end), true);
    }
    const streamed = renderer.segments(text, true).map((s) => s.html ?? null);
    render_markdown.mockClear();
    const finished = renderer.segments(text, false).map((s) => s.html ?? null);
    expect(render_markdown).not.toHaveBeenCalled();
    expect(finished).toEqual(streamed);
  });

  it("draws the rows of a long table as table rows while it streams, its head once", () => {
    const [segment] = new ReplyRenderer().segments(LONG, true);
    const table_pieces = segment.html.filter((html) => html.includes("<td>"));
    expect(table_pieces.length).toBeGreaterThan(1);
    expect(table_pieces.every((html) => html.includes("<table>"))).toBe(true);
    expect(table_pieces.filter((html) => html.includes("<thead>"))).toHaveLength(1);
    const code_pieces = segment.html.filter((html) => html.includes("x1"));
    expect(code_pieces.every((html) => html.includes("<pre>"))).toBe(true);
  });

  it("adds no markup of a header cell's attribute when it drops a repeated head", () => {
    const hostile = '<span title="</thead><img src=x onerror=alert(1)>">h</span>';
    const text =
      `| ${hostile} | b |\n|---|---|\n` +
      Array.from({ length: 400 }, (_, i) => `| ${i} | ${i * i} |`).join("\n");
    const renderer = new ReplyRenderer();
    const drawn_html = [];
    for (let end = 200; end <= text.length; end += 211) {
      const [segment] = renderer.segments(text.slice(0, end), true);
      drawn_html.push(...segment.html);
    }
    const [streamed] = renderer.segments(text, true);
    expect(streamed.html.length).toBeGreaterThan(1);
    const page = document.createElement("div");
    page.innerHTML = drawn_html.join("");
    const handlers = [...page.querySelectorAll("*")].filter((element) =>
      [...element.attributes].some((attribute) => attribute.name.startsWith("on")),
    );
    expect(handlers).toEqual([]);
    expect(page.querySelectorAll("img")).toHaveLength(0);
    // The head is drawn once; the pieces that continue the table have none.
    const whole = document.createElement("div");
    whole.innerHTML = streamed.html.join("");
    expect(whole.querySelectorAll("thead")).toHaveLength(1);
    expect(whole.querySelectorAll("tbody tr")).toHaveLength(400);
  });

  // Engines that serialize "<" in an attribute as it is give the sanitized HTML this form.
  it("drops a repeated head as an element, whatever its cells' attributes hold", () => {
    const html =
      '<table>\n<thead>\n<tr>\n<th><span title="</thead><img src=x onerror=alert(1)>">h</span></th>\n' +
      "</tr>\n</thead>\n<tbody><tr>\n<td>1</td>\n</tr>\n</tbody></table>\n";
    const drawn = document.createElement("div");
    drawn.innerHTML = drawn_piece_html({ markdown: "", continues_table: true }, html);
    expect(drawn.querySelectorAll("img, thead, th")).toHaveLength(0);
    expect(drawn.querySelector("tbody td").textContent).toBe("1");
    expect(drawn_piece_html({ markdown: "", continues_table: false }, html)).toBe(html);
  });
});

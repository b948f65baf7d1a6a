// @vitest-environment jsdom
import DOMPurify from "dompurify";
import { describe, expect, it, vi } from "vitest";
import {
  SLICE_MS,
  drawing_settled,
  draw_pieces,
  draw_segment,
  draw_steps,
  start_of_end,
} from "./drawing.js";
import {
  PIECE_LENGTH,
  load_markdown,
  render_markdown,
  render_piece,
  split_markdown_blocks,
} from "../markdown/index.js";
import { ReplyRenderer } from "./reply.js";

await load_markdown();

// Counts what is rendered, and renders it.
vi.mock("../markdown/index.js", async (original) => {
  const markdown = await original();
  return { ...markdown, render_piece: vi.fn(markdown.render_piece) };
});

const REPLY =
  "<think>Plan it.</think>Intro with **bold**.\n\nSecond paragraph\nwith a break.\n\n" +
  "- one\n- two\n\n```html Chart\n<div>1</div>\n```\nAfter the chart.\n\n" +
  "| a | b |\n|---|---|\n| 1 | 2 |\n\n```py\nprint(1)\n```   \n\nEnd <em>here</em>.";

// A reply drawn as the chat draws it (ReplyText.svelte): one element per prose segment, kept
// from one text to the next as the page keeps them, its pieces settled first. Resolves once
// everything is drawn.
class Drawn {
  renderer = new ReplyRenderer();
  elements = [];

  async draw(text, live = false) {
    const segments = this.renderer.segments(text, live);
    segments.forEach((segment, i) => {
      if (segment.type === "text") {
        const element = (this.elements[i] ??= document.createElement("div"));
        draw_segment(element, segment, {
          order: [0, i],
          html_of: (piece) => this.renderer.html(piece),
          begin_of: (piece) => this.renderer.begin(piece),
          tree_of: (piece) => this.renderer.tree(piece),
          settle: (s) => this.renderer.settle(s),
        });
      }
    });
    await drawing_settled();
    return segments.map((s, i) =>
      s.type === "text" ? `T:${this.elements[i].innerHTML}` : `A:${JSON.stringify(s)}`,
    );
  }
}

// What a renderer that saw nothing before draws for the text.
const fresh = (text, live = false) => new Drawn().draw(text, live);

describe("ReplyRenderer", () => {
  it.each([1, 3, 7, 16])(
    "draws every prefix of a reply streamed %i characters at a time as a fresh render does",
    async (step) => {
      const drawn = new Drawn();
      for (let end = 0; end <= REPLY.length; end += step) {
        const text = REPLY.slice(0, end);
        expect(await drawn.draw(text, true), text).toEqual(await fresh(text, true));
      }
      expect(await drawn.draw(REPLY)).toEqual(await fresh(REPLY));
    },
  );

  it("keeps the objects and the drawn nodes of what did not change", async () => {
    const drawn = new Drawn();
    const before = drawn.renderer.segments("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three", true);
    await drawn.draw("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three", true);
    const kept = drawn.elements[2].firstChild;
    const after = drawn.renderer.segments("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three goes on", true);
    await drawn.draw("Para one.\n\n```js\nx\n```\nPara two.\n\nPara three goes on", true);
    expect(after[0]).toBe(before[0]);
    expect(after[1]).toBe(before[1]);
    expect(after[2]).not.toBe(before[2]);
    expect(drawn.elements[2].firstChild).toBe(kept);
    expect(drawn.elements[2].innerHTML).toContain("Para three goes on");
  });

  it("follows a text that changed anywhere, not only at its end", async () => {
    const drawn = new Drawn();
    await drawn.draw("First.\n\nSecond.");
    expect(await drawn.draw("Changed.\n\nSecond.")).toEqual(await fresh("Changed.\n\nSecond."));
    expect(drawn.renderer.segments("")).toEqual([]);
  });

  it("draws nothing for blank prose", () => {
    const [segment] = new ReplyRenderer().segments("  \n\n ");
    expect(segment.pieces).toEqual([]);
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

// The reply as it was drawn before it was drawn in slices: every block rendered whole.
const whole = (content) => split_markdown_blocks(content).map(render_markdown).join("");

const lines_of = (count, line) => Array.from({ length: count }, (_, i) => line(i)).join("\n");
// Long texts, most of them blocks without blank lines, and the places where a piece may or
// may not end in them.
const SHAPES = {
  "long blocks of every kind": LONG,
  "sections of prose and list lines": lines_of(900, (i) =>
    [`## Section ${i}`, `Line **${i}** with \`code\` and [a link](https://e.org/${i}).`,
     `It goes on *across`, `lines* (${i}).`, `- point ${i}`, `- point two of ${i}`][i % 6]),
  "one long table": `| item | amount |\n|---|---:|\n${lines_of(900, (i) => `| row **${i}** | ${i} |`)}`,
  "tables after headings": lines_of(60, (i) =>
    `### Table ${i}\n| a | b |\n|:-|-:|\n${lines_of(40, (j) => `| ${i}.${j} | x \\| y |`)}`),
  "a table whose head has more cells than its delimiter row":
    `| a | b | c |\n|---|---|\n${lines_of(900, (i) => `| ${i} | ${i} |`)}`,
  "a table ended by a list item holding a pipe":
    `| a | b |\n|---|---|\n${lines_of(300, (i) => `| ${i} | ${i} |`)}\n- x | y\n${lines_of(600, (i) => `| ${i} | z |`)}`,
  "rows without pipes at their ends": `a | b\n--|--\n${lines_of(900, (i) => `${i} | row`)}`,
  "headings in a fenced block": `~~~md\n${lines_of(900, (i) => (i % 5 ? `line ${i}` : `# not a heading ${i}`))}\n~~~`,
  "hashes that are no heading": lines_of(900, (i) => (i % 7 ? `word ${i}` : i % 2 ? `#tag${i}` : `####### ${i}`)),
  "setext headings and quotes": lines_of(900, (i) =>
    [`Title ${i}`, "===", `> quoted ${i}`, `lazy ${i}`, `# Heading ${i}`, `text ${i}`][i % 6]),
  "raw HTML among sections": lines_of(600, (i) =>
    [`## Part ${i}`, `<div>`, `text ${i}`, `</div>`, `more ${i}`][i % 5]),
  "inline HTML among sections": `<b>Report</b> for <i>the year</i>\n${lines_of(900, (i) =>
    [`## Part ${i}`, `The <b>figure</b> is <span title="a > b">${i}</span><br>`, `x <kbd>K</kbd> y`][i % 3])}`,
  "an element open across sections": lines_of(900, (i) =>
    [`## Part ${i}`, `<em>open ${i}`, `text`, `closed ${i}</em> late`, `<b>bold ${i}`][i % 5]),
  "an HTML block running over headings": `<div align="center"><b>Report</b></div>\n${lines_of(900, (i) =>
    (i % 4 ? `line ${i}` : `## Part ${i}`))}`,
  "a quote and a list running on": lines_of(900, (i) => (i % 2 ? `> quote ${i}` : `- item ${i}`)),
  "emphasis open at a heading": lines_of(900, (i) => (i % 4 === 0 ? `## H ${i}` : `*open ${i}`)),
  "one long list": lines_of(1500, (i) =>
    i % 5 === 4 ? `  - nested **${i}**\n    goes on` : `- point **${i}** with \`code\` and [a link](https://e.org/${i})`),
  "a numbered list": lines_of(1500, (i) => `${i + 1}. step *${i}* of the procedure`),
  "a list whose bullets change": lines_of(900, (i) => `${["-", "*", "1.", "2)"][i % 4]} item ${i}`),
  "a list with lazy lines": lines_of(900, (i) => (i % 3 ? `- item ${i}` : `lazy line ${i}`)),
  "a list whose nested lines are too shallow": lines_of(900, (i) => (i % 4 ? `10. item ${i}` : `  - under ${i}`)),
  "a list a blank line makes loose": `${lines_of(900, (i) => `- item ${i}`)}\n\n- the last item`,
  "one long paragraph": lines_of(1500, (i) => `Line **${i}** with \`code ${i}\` and [a link](https://e.org/${i}).`),
  "a paragraph whose emphasis runs across lines": lines_of(1500, (i) => (i % 2 ? `on ${i}* here` : `line *${i} runs`)),
  "a paragraph with snake_case words": lines_of(1500, (i) => `the value_${i} is set`),
  "a paragraph of hard breaks": lines_of(1500, (i) => `line ${i} ends in two spaces  `),
  "a paragraph an underline makes a heading": `${lines_of(1500, (i) => `line ${i} of the title`)}\n===\nAfter.`,
  "a paragraph a table interrupts": `${lines_of(900, (i) => `line ${i} | of text`)}\n| a | b |\n|---|---|\n${lines_of(300, (i) => `| ${i} | x |`)}`,
  "a paragraph that goes on into numbers and bullets": lines_of(1500, (i) =>
    [`line ${i}`, `2. is no item here`, `+1 is a number`, `-5 degrees`, `1) an item`][i % 5]),
  "one long line": Array.from({ length: 6000 }, (_, i) => `word${i} **bold** and`).join(" "),
  "one long line with emphasis across words": Array.from({ length: 9000 }, (_, i) => (i % 2 ? `w${i}*` : `*w${i}`)).join(" "),
  "one long line with raw HTML": Array.from({ length: 6000 }, (_, i) => `<b>w${i} x</b>`).join(" "),
};

describe("ReplyRenderer while a long reply streams", () => {
  it.each([29, 211, 977])(
    "draws the finished reply as its whole text renders at once, after steps of %i",
    async (step) => {
      const drawn = new Drawn();
      for (let end = 0; end < LONG.length; end += step) {
        await drawn.draw(LONG.slice(0, end), true);
      }
      const [finished] = await drawn.draw(LONG, false);
      expect(finished).toBe(`T:${render_markdown(LONG)}`);
    },
    // Thousands of sanitized renders drawn in jsdom: slow on a busy machine, not a hang.
    120_000,
  );

  it.each(Object.entries(SHAPES))(
    "draws %s, stored or just streamed, as the whole text renders",
    async (_, text) => {
      expect(await fresh(text)).toEqual([`T:${whole(text)}`]);
      const drawn = new Drawn();
      for (let end = 0; end < text.length; end += 1511) {
        await drawn.draw(text.slice(0, end), true);
      }
      expect(await drawn.draw(text)).toEqual([`T:${whole(text)}`]);
    },
  );

  it("renders a bounded amount of text for each token, however long the block grows", () => {
    const text = Array.from({ length: 600 }, (_, i) => `- point ${i}: a line of a long list, no blank line`).join("\n");
    const drawn = new Drawn();
    let largest = 0;
    for (let end = 16; end <= text.length; end += 16) {
      render_piece.mockClear();
      drawn.draw(text.slice(0, end), true);
      const rendered = render_piece.mock.calls.reduce((sum, [markdown]) => sum + markdown.length, 0);
      largest = Math.max(largest, rendered);
    }
    expect(text.length).toBeGreaterThan(20 * PIECE_LENGTH);
    expect(largest).toBeLessThanOrEqual(5 * PIECE_LENGTH);
  });

  it.each([
    ["blocks between blank lines", Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\nText ${i}.\n\n\`\`\`js\nx(${i})\n\`\`\`\n\n`).join("")],
    ["sections without blank lines", SHAPES["sections of prose and list lines"]],
    ["a long table", SHAPES["one long table"]],
    ["a long list", SHAPES["one long list"]],
    ["a numbered list", SHAPES["a numbered list"]],
  ])("keeps what the stream drew when the reply ends, for %s", async (_, text) => {
    const drawn = new Drawn();
    for (let end = 0; end <= text.length; end += 397) {
      await drawn.draw(text.slice(0, end), true);
    }
    await drawn.draw(text, true);
    const nodes = drawn.elements.map((element) => [...element.querySelectorAll("h2, p, li, pre, tr")]);
    render_piece.mockClear();
    const finished = await drawn.draw(text, false);
    expect(render_piece).not.toHaveBeenCalled();
    expect(drawn.elements.map((element) => [...element.querySelectorAll("h2, p, li, pre, tr")])).toEqual(nodes);
    expect(finished.filter((s) => s.startsWith("T:")).join("")).toBe(
      drawn.renderer.segments(text).filter((s) => s.type === "text").map((s) => `T:${whole(s.content)}`).join(""),
    );
  }, 60_000);

  it("draws the rows of a long table into one table while it streams, its head once", async () => {
    const text = `${SHAPES["one long table"]}\n\nAfter the table.`;
    const drawn = new Drawn();
    await drawn.draw(text.slice(0, text.indexOf("\n| row **600** |") + 1), true);
    const [element] = drawn.elements;
    // The table so far, and the growing last piece as a table of its own.
    expect(element.querySelectorAll("table")).toHaveLength(2);
    expect(element.querySelectorAll("thead")).toHaveLength(1);
    expect(element.querySelectorAll("tbody tr")).toHaveLength(600);
    await drawn.draw(text, true);
    expect(element.querySelectorAll("table")).toHaveLength(1);
    expect(element.querySelectorAll("tbody tr")).toHaveLength(900);
    await drawn.draw(text);
    expect(element.innerHTML).toBe(whole(text));
  });
});

describe("finished pieces", () => {
  const settled = (name) => {
    const renderer = new ReplyRenderer();
    const [segment] = renderer.segments(SHAPES[name]);
    while (!renderer.settle(segment)) {}
    return segment;
  };

  it.each([
    "sections of prose and list lines",
    "one long table",
    "inline HTML among sections",
    "one long list",
    "a numbered list",
    "one long paragraph",
    "one long line",
  ])("keeps %s in pieces", (name) => {
    expect(settled(name).pieces.length).toBeGreaterThan(2);
  });

  it.each([
    "an element open across sections",
    "an HTML block running over headings",
    "headings in a fenced block",
    "a list a blank line makes loose",
    "a paragraph whose emphasis runs across lines",
    "a paragraph with snake_case words",
    "a paragraph an underline makes a heading",
    "one long line with emphasis across words",
    "one long line with raw HTML",
  ])("renders %s whole", (name) => {
    expect(settled(name).pieces).toHaveLength(1);
  });

  it("joins the pieces of a long paragraph at its end without rendering any again", async () => {
    const text = SHAPES["one long paragraph"];
    const drawn = new Drawn();
    for (let end = 0; end <= text.length; end += 397) {
      await drawn.draw(text.slice(0, end), true);
    }
    await drawn.draw(text, true);
    expect(drawn.elements[0].querySelectorAll("p").length).toBeGreaterThan(2);
    render_piece.mockClear();
    expect(await drawn.draw(text)).toEqual([`T:${whole(text)}`]);
    expect(render_piece).not.toHaveBeenCalled();
    expect(drawn.elements[0].querySelectorAll("p")).toHaveLength(1);
  }, 60_000);

  it("keeps what a long paragraph drew while it streamed when its last piece changes at its end", async () => {
    const text = SHAPES["one long paragraph"];
    const streamed = text.slice(0, text.length - 40);
    const drawn = new Drawn();
    for (let end = 0; end <= streamed.length; end += 997) {
      await drawn.draw(streamed.slice(0, end), true);
    }
    await drawn.draw(streamed, true);
    const element = drawn.elements[0];
    const first = element.querySelector("p");
    // Every slice of the finished drawing still shows the paragraph's start.
    const shown = [];
    const observer = new MutationObserver(() => shown.push(element.textContent.startsWith("Line 0")));
    observer.observe(element, { childList: true, subtree: true });
    render_piece.mockClear();
    expect(await drawn.draw(text)).toEqual([`T:${whole(text)}`]);
    await Promise.resolve();
    observer.disconnect();
    expect(render_piece).toHaveBeenCalledTimes(1);
    expect(element.querySelector("p")).toBe(first);
    expect(shown.length).toBeGreaterThan(0);
    expect(shown.every(Boolean)).toBe(true);
  }, 60_000);
});

describe("start_of_end", () => {
  const bounds = { least: 2, most: 4 };
  it.each([
    ["nothing", [], 0],
    ["short items, up to the most", [1, 1, 1, 1, 1, 1], 2],
    ["long items, at least the least", [100, 100, 100], 1],
    ["items up to the characters", [10, 10, 10, 10, 10], 2],
    ["fewer items than the least", [100], 0],
  ])("takes the last of %s", (_, lengths, first) => {
    expect(start_of_end(lengths, (n) => n, 25, bounds)).toBe(first);
  });
});

// An element each of whose layouts takes three fifths of a slice, on a clock the test moves.
function slow_layout() {
  let now = 0;
  const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
  const element = document.createElement("div");
  Object.defineProperty(element, "offsetHeight", {
    get() {
      now += (3 * SLICE_MS) / 5;
      return 0;
    },
  });
  return { element, clock };
}

describe("drawing a finished thread", () => {
  it("draws the end of the thread first, in slices between frames", async () => {
    const renderer = new ReplyRenderer();
    const order = [];
    const elements = [0, 1, 2].map((message) => {
      const element = document.createElement("div");
      const [segment] = renderer.segments(`${"## Part\n\ntext\n\n".repeat(400)}message ${message}`);
      draw_pieces(element, segment.pieces, {
        live: false,
        order: [message, 0],
        html_of: (piece) => {
          order.push(message);
          return renderer.html(piece);
        },
      });
      return element;
    });
    expect(elements.every((element) => element.dataset.drawing === "")).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 0));
    // The first slice has begun at the end and has not drawn everything.
    expect(order[0]).toBe(2);
    expect(elements[0].dataset.drawing).toBe("");
    await drawing_settled();
    expect(order.indexOf(1)).toBeGreaterThan(order.lastIndexOf(2));
    expect(order.indexOf(0)).toBeGreaterThan(order.lastIndexOf(1));
    expect(elements.some((element) => element.dataset.drawing !== undefined)).toBe(false);
    expect(elements[1].innerHTML).toBe(whole(`${"## Part\n\ntext\n\n".repeat(400)}message 1`));
  });

  it("ends a slice before a step that would take it past the slice's time", async () => {
    // Each piece takes three fifths of a slice to render, on a clock the test moves.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
    try {
      const renderer = new ReplyRenderer();
      const [segment] = renderer.segments("## Part\n\ntext\n\n".repeat(10));
      const element = document.createElement("div");
      let rendered = 0;
      draw_pieces(element, segment.pieces, {
        live: false,
        order: [0, 0],
        html_of: (piece) => {
          now += (3 * SLICE_MS) / 5;
          rendered += 1;
          return renderer.html(piece);
        },
      });
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(rendered).toBe(1);
      await drawing_settled();
      expect(element.innerHTML).toBe(whole("## Part\n\ntext\n\n".repeat(10)));
    } finally {
      clock.mockRestore();
    }
  });

  it("counts the layout that holding the view in place took in the next slice's time", async () => {
    // On a clock the test moves, each piece takes a fifth of a slice to render and holding the
    // view at the thread's end after a slice three fifths of one.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now);
    const scroller = document.createElement("div");
    scroller.className = "messages";
    Object.defineProperties(scroller, {
      clientHeight: { value: 500 },
      scrollHeight: { value: 500 },
      scrollTop: {
        get: () => 0,
        set: () => {
          now += (3 * SLICE_MS) / 5;
        },
      },
    });
    const element = scroller.appendChild(document.createElement("div"));
    // The slice each rendering ran in: a slice ends where its microtasks have run.
    const slices = [];
    let slice = 0;
    let in_slice = false;
    try {
      const renderer = new ReplyRenderer();
      const text = "## Part\n\ntext\n\n".repeat(30);
      const [segment] = renderer.segments(text);
      draw_pieces(element, segment.pieces, {
        live: false,
        order: [0, 0],
        html_of: (piece) => {
          if (!in_slice) {
            slice += 1;
            in_slice = true;
            queueMicrotask(() => (in_slice = false));
          }
          slices.push(slice);
          now += SLICE_MS / 5;
          return renderer.html(piece);
        },
      });
      await drawing_settled();
      expect(element.innerHTML).toBe(whole(text));
      const per_slice = slices.reduce((count, s) => ((count[s] = (count[s] ?? 0) + 1), count), []);
      // Several pieces fit in the first slice; after it, one.
      expect(per_slice[1]).toBeGreaterThan(1);
      expect(per_slice.slice(2).every((count) => count === 1)).toBe(true);
    } finally {
      clock.mockRestore();
    }
  });

  it("draws pieces whose HTML is at hand a bounded length a slice", async () => {
    // Drawing takes no time on the test's clock: what bounds a slice is the length drawn,
    // which the window lays out after it.
    const clock = vi.spyOn(performance, "now").mockImplementation(() => 0);
    try {
      const text = "## Part\n\ntext of the part, a line long enough to count\n\n".repeat(2000);
      const renderer = new ReplyRenderer();
      const [segment] = renderer.segments(text);
      for (const piece of segment.pieces) {
        renderer.html(piece);
      }
      const element = document.createElement("div");
      draw_pieces(element, segment.pieces, { live: false, order: [0, 0], html_of: (piece) => renderer.html(piece) });
      await new Promise((resolve) => setTimeout(resolve, 0));
      const drawn = element.textContent.length;
      expect(drawn).toBeGreaterThan(0);
      expect(drawn).toBeLessThan(20 * PIECE_LENGTH);
      await drawing_settled();
      expect(element.innerHTML).toBe(whole(text));
    } finally {
      clock.mockRestore();
    }
  });

  it("joins a long paragraph in the page a piece a slice when laying it out takes most of one", async () => {
    const text = Array.from({ length: 600 }, (_, i) => `Line ${i} of a paragraph, **bold ${i}**.`)
      .join("\n");
    const { element, clock } = slow_layout();
    // What each slice leaves drawn: how many paragraphs, and the first of them.
    const seen = [];
    const observer = new MutationObserver(() => {
      seen.push({ paragraphs: element.querySelectorAll("p").length, first: element.querySelector("p") });
    });
    observer.observe(element, { childList: true, subtree: true });
    try {
      const renderer = new ReplyRenderer();
      const [segment] = renderer.segments(text);
      while (!renderer.settle(segment));
      const pieces = segment.pieces.length;
      expect(pieces).toBeGreaterThan(4);
      draw_pieces(element, segment.pieces, { live: false, order: [0, 0], html_of: (piece) => renderer.html(piece) });
      await drawing_settled();
      await Promise.resolve();
      expect(element.innerHTML).toBe(whole(text));
      // From the slice that drew the first piece on, the text joins that piece's paragraph,
      // which stays in the page, never more than one piece a slice.
      const head = seen.at(-1).first;
      const joining = seen.slice(seen.findIndex((s) => s.first === head));
      expect(joining[0].paragraphs).toBeGreaterThanOrEqual(pieces - 1);
      expect(joining.every((s) => s.first === head)).toBe(true);
      expect(joining.every((s, i) => i === 0 || joining[i - 1].paragraphs - s.paragraphs <= 1)).toBe(true);
      expect(joining.at(-1).paragraphs).toBe(1);
    } finally {
      observer.disconnect();
      clock.mockRestore();
    }
  }, 60_000);

  // Raw HTML can close anywhere, so this block is rendered whole, not in pieces.
  const HTML_BLOCK = `<div>\n${lines_of(600, (i) => `Line ${i} inside the block, <b>bold</b> and <i>${i}</i>.`)}\n</div>`;

  it("grows a long block rendered whole into the page from its end, a step a slice when laying it out takes most of one", async () => {
    const { element, clock } = slow_layout();
    const seen = [];
    const observer = new MutationObserver(() => seen.push(element.textContent));
    observer.observe(element, { childList: true, subtree: true });
    try {
      const renderer = new ReplyRenderer();
      const [segment] = renderer.segments(HTML_BLOCK);
      expect(segment.pieces).toHaveLength(1);
      draw_pieces(element, segment.pieces, { live: false, order: [0, 0], html_of: (piece) => renderer.html(piece) });
      await drawing_settled();
      await Promise.resolve();
      expect(element.innerHTML).toBe(whole(HTML_BLOCK));
      expect(seen.length).toBeGreaterThan(HTML_BLOCK.length / (4 * PIECE_LENGTH));
      expect(seen.every((text) => text.includes("Line 599 inside"))).toBe(true);
      expect(seen.every((text, i) => text.length - (seen[i - 1]?.length ?? 0) < 3 * PIECE_LENGTH)).toBe(true);
    } finally {
      observer.disconnect();
      clock.mockRestore();
    }
  }, 60_000);

  it("shows the end of a long block rendered whole after its first sanitized part, a step a slice", async () => {
    const expected = whole(HTML_BLOCK);
    const { element, clock } = slow_layout();
    const sanitizer = vi.spyOn(DOMPurify, "sanitize");
    try {
      const renderer = new ReplyRenderer();
      const [segment] = renderer.segments(HTML_BLOCK);
      // What the element shows after each slice, and the sanitizer's calls by then.
      const shown = [];
      const slices = new MutationObserver(() => shown.push({ text: element.textContent, calls: sanitizer.mock.calls.length }));
      slices.observe(element, { childList: true, subtree: true });
      draw_pieces(element, segment.pieces, {
        live: false,
        order: [0, 0],
        html_of: (piece) => renderer.html(piece),
        begin_of: (piece) => renderer.begin(piece),
        tree_of: (piece) => renderer.tree(piece),
      });
      await drawing_settled();
      await Promise.resolve();
      slices.disconnect();
      expect(element.innerHTML).toBe(expected);
      // Its last line shows once its container is checked and its last part sanitized, long
      // before all of it is.
      const first = shown.find((s) => s.text.includes("Line 599 inside"));
      expect(first.calls).toBe(2);
      expect(sanitizer.mock.calls.length).toBeGreaterThan(3);
      // Sanitized in place, never the whole text at once.
      expect(sanitizer.mock.calls.filter(([dirty]) => typeof dirty === "string")).toEqual([]);
      // And remembered: drawing it again renders nothing.
      sanitizer.mockClear();
      expect(renderer.html(segment.pieces[0])).toBe(expected);
      expect(sanitizer).not.toHaveBeenCalled();
    } finally {
      sanitizer.mockRestore();
      clock.mockRestore();
    }
  }, 60_000);

  it("keeps the text a finished drawing replaces in the page until the new drawing holds as much", async () => {
    const drawn = new Drawn();
    for (let end = 0; end <= HTML_BLOCK.length; end += 997) {
      await drawn.draw(HTML_BLOCK.slice(0, end), true);
    }
    await drawn.draw(HTML_BLOCK, true);
    const element = drawn.elements[0];
    const shown = [];
    const observer = new MutationObserver(() =>
      shown.push(element.textContent.includes("Line 0 inside") && element.textContent.includes("Line 599 inside")),
    );
    observer.observe(element, { childList: true, subtree: true });
    expect(await drawn.draw(HTML_BLOCK)).toEqual([`T:${whole(HTML_BLOCK)}`]);
    await Promise.resolve();
    observer.disconnect();
    expect(shown.length).toBeGreaterThan(1);
    expect(shown.every(Boolean)).toBe(true);
  }, 60_000);

  it("shows the end of a stored paragraph while its pieces are settled, then the whole", async () => {
    const text = Array.from({ length: 600 }, (_, i) => `Line ${i} of a paragraph, **bold ${i}**.`)
      .join("\n");
    const renderer = new ReplyRenderer();
    const [segment] = renderer.segments(text);
    const element = document.createElement("div");
    let settling = false;
    render_piece.mockClear();
    draw_segment(element, segment, {
      order: [0, 0],
      html_of: (piece) => renderer.html(piece),
      settle: (s) => settling && renderer.settle(s),
    });
    while (!element.textContent.includes("Line 599 of a paragraph")) {
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    expect(element.textContent).not.toContain("Line 0 of a paragraph");
    settling = true;
    await drawing_settled();
    expect(element.innerHTML).toBe(whole(text));
    // What was drawn first is not rendered again.
    expect(render_piece).toHaveBeenCalledTimes(segment.pieces.length);
  }, 60_000);

  // As the thread places its messages: a step that places one more starts the next step.
  it("marks an element as drawing until the last of its steps has run", async () => {
    const element = document.createElement("div");
    const marks = [];
    let stop;
    let rounds = 0;
    const start = () => {
      stop = draw_steps(element, [0, 0], () => {
        rounds += 1;
        if (rounds < 4) {
          stop();
          start();
        }
        return true;
      });
    };
    start();
    const watch = draw_steps(element, [-1, 0], () => {
      marks.push(element.dataset.drawing);
      return rounds >= 4;
    });
    await drawing_settled();
    expect(rounds).toBe(4);
    expect(marks.slice(0, -1).every((mark) => mark === "")).toBe(true);
    expect(element.dataset.drawing).toBeUndefined();
    watch();
  });

  it("adds no markup of a header cell's attribute when it drops a repeated head", async () => {
    const hostile = '<span title="</thead><img src=x onerror=alert(1)>">h</span>';
    const text =
      `| ${hostile} | b |\n|---|---|\n` +
      Array.from({ length: 400 }, (_, i) => `| ${i} | ${i * i} |`).join("\n");
    const drawn = new Drawn();
    const shown = [];
    for (let end = 200; end <= text.length; end += 211) {
      shown.push(...(await drawn.draw(text.slice(0, end), true)));
    }
    shown.push(...(await drawn.draw(text, true)));
    const page = document.createElement("div");
    page.innerHTML = shown.join("");
    const handlers = [...page.querySelectorAll("*")].filter((element) =>
      [...element.attributes].some((attribute) => attribute.name.startsWith("on")),
    );
    expect(handlers).toEqual([]);
    expect(page.querySelectorAll("img")).toHaveLength(0);
    // The head is drawn once.
    const [element] = drawn.elements;
    expect(element.querySelectorAll("thead")).toHaveLength(1);
    expect(element.querySelectorAll("tbody tr")).toHaveLength(400);
  });

  // Engines that serialize "<" in an attribute as it is give the sanitized HTML this form.
  it("drops a repeated head as an element, whatever its cells' attributes hold", () => {
    const html =
      '<table>\n<thead>\n<tr>\n<th><span title="</thead><img src=x onerror=alert(1)>">h</span></th>\n' +
      "</tr>\n</thead>\n<tbody><tr>\n<td>1</td>\n</tr>\n</tbody></table>\n";
    const element = document.createElement("div");
    const pieces = [
      { markdown: "| a |\n|---|\n", continues_table: false },
      { markdown: "| a |\n|---|\n| 1 |", continues_table: true },
    ];
    const html_of = (piece) => (piece.continues_table ? html : "<p>before</p>\n");
    draw_pieces(element, pieces, { live: true, order: [0, 0], html_of });
    expect(element.querySelectorAll("img, thead, th")).toHaveLength(0);
    expect(element.querySelector("tbody td").textContent).toBe("1");
  });
});

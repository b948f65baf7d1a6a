// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { ReplyRenderer } from "./reply.js";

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
    // Hundreds of sanitized renders in jsdom: slow on a busy machine, not a hang.
    30_000,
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

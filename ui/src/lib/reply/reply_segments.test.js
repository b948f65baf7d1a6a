import { describe, expect, it, vi } from "vitest";

// Counts the prose the renderer splits into blocks: the start of working out a segment's pieces.
const split = vi.hoisted(() => ({ texts: [] }));
vi.mock("../markdown/index.js", async (importOriginal) => {
  const original = await importOriginal();
  await original.load_markdown();
  return {
    ...original,
    split_markdown_blocks: (text) => {
      split.texts.push(text);
      return original.split_markdown_blocks(text);
    },
  };
});
const { ReplyRenderer } = await import("./reply.js");

describe("ReplyRenderer's segments", () => {
  it("works out the pieces of a stored reply's segments only as they are asked for", () => {
    split.texts = [];
    const text = Array.from({ length: 500 }, (_, i) => `Prose ${i}.\n\n\`\`\`js\nx${i}\n\`\`\`\n`).join("");
    const segments = new ReplyRenderer().segments(`${text}The end.`);
    expect(segments.filter((s) => s.type === "artifact")).toHaveLength(500);
    expect(split.texts).toEqual([]);
    const last = segments.at(-1);
    expect(last.pieces.map((piece) => piece.markdown.trim())).toEqual(["The end."]);
    expect(last.pieces).toBe(last.pieces);
    expect(split.texts).toEqual([last.content]);
  });

  it("grows a streaming reply from its last pieces worked out, however many texts came between", () => {
    const renderer = new ReplyRenderer();
    const line = (n) => `Line ${n} of a paragraph that goes on and on for a while.\n`;
    const text = (lines) => Array.from({ length: lines }, (_, n) => line(n)).join("");
    const [first] = renderer.segments(text(200), true);
    const drawn = first.pieces;
    expect(drawn.length).toBeGreaterThan(2);
    renderer.segments(text(210), true);
    renderer.segments(text(220), true);
    const [last] = renderer.segments(text(230), true);
    expect(last.pieces[0]).toBe(drawn[0]);
    expect(last.pieces.length).toBeGreaterThan(drawn.length);
  });
});

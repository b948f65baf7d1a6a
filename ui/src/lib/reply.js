// A reply as the chat draws it: its segments, each prose segment with its rendered blocks.
// A reply that grows keeps the objects and the HTML of everything that did not change, so a
// new piece of text costs the rendering of the block it lands in, not of the whole reply.
import { render_markdown, split_markdown_blocks } from "./markdown.js";
import { split_segments } from "./markup.js";

function same_segment(a, b) {
  if (a.type !== b.type) {
    return false;
  }
  if (a.type === "text") {
    return a.content === b.content;
  }
  return a.code === b.code && a.lang === b.lang && a.title === b.title && a.pending === b.pending;
}

function rendered_text(segment, before) {
  const texts = segment.content.trim() === "" ? [] : split_markdown_blocks(segment.content);
  const html = texts.map((text, i) =>
    before && before.texts[i] === text ? before.html[i] : render_markdown(text),
  );
  return { ...segment, texts, html };
}

export class ReplyRenderer {
  #segments = [];

  segments(text) {
    const previous = this.#segments;
    this.#segments = split_segments(text).map((segment, i) => {
      const before = previous[i];
      if (before && same_segment(before, segment)) {
        return before;
      }
      return segment.type === "text"
        ? rendered_text(segment, before?.type === "text" ? before : null)
        : segment;
    });
    return this.#segments;
  }
}

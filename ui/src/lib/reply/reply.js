// A reply as the chat draws it: its segments, each prose segment with the pieces it is drawn
// in. A reply that grows keeps the objects and the HTML of everything that did not change, so
// a new piece of text costs the rendering of the piece it lands in, not of the whole reply.
// While it streams, a long block is drawn in bounded pieces (markdown/live_pieces.js); once
// finished, it keeps those pieces where they render as the whole block does
// (markdown/finished_pieces.js), and is rendered whole otherwise. The HTML of a piece is
// rendered when it is drawn (drawing.js).
import {
  finished_pieces,
  live_pieces,
  render_markdown,
  split_markdown_blocks,
} from "../markdown/index.js";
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

const key_of = (piece) => (piece.continues_table ? `\u0001${piece.markdown}` : piece.markdown);

function pieces_text(segment, live, before) {
  // An empty block draws nothing; leaving it out keeps the streamed pieces and the finished
  // ones in step.
  const blocks = segment.content.trim() === "" ? [] : split_markdown_blocks(segment.content);
  const drawn = blocks.filter((block) => block !== "");
  const grown = drawn.map((block, i) =>
    (live ? live_pieces : finished_pieces)(block, before?.grown[i] ?? null),
  );
  const pieces = grown.flatMap((g) => g.pieces);
  return { ...segment, pieces, live, grown: grown.map((g) => g.grown ?? g) };
}

export class ReplyRenderer {
  #segments = [];
  // The HTML of the pieces of the last segments given, by key.
  #html = new Map();

  // live: the reply is still streaming.
  segments(text, live = false) {
    const previous = this.#segments;
    this.#segments = split_segments(text, { finished: !live }).map((segment, i) => {
      const before = previous[i];
      const same_drawing = before?.type !== "text" || before.live === live;
      if (before && same_segment(before, segment) && same_drawing) {
        return before;
      }
      return segment.type === "text"
        ? pieces_text(segment, live, before?.type === "text" ? before : null)
        : segment;
    });
    const texts = this.#segments.filter((s) => s.type === "text");
    const keys = new Set(texts.flatMap((s) => s.pieces.map(key_of)));
    for (const key of this.#html.keys()) {
      if (!keys.has(key)) {
        this.#html.delete(key);
      }
    }
    return this.#segments;
  }

  // The piece's HTML, rendered once for as long as it is drawn.
  html(piece) {
    const key = key_of(piece);
    let html = this.#html.get(key);
    if (html === undefined) {
      html = render_markdown(piece.markdown);
      this.#html.set(key, html);
    }
    return html;
  }
}

// A reply as the chat draws it: its segments, each prose segment with its rendered pieces.
// A reply that grows keeps the objects and the HTML of everything that did not change, so a
// new piece of text costs the rendering of the piece it lands in, not of the whole reply.
// While it streams, a long block is drawn in bounded pieces (live_pieces.js); once finished,
// every block is rendered whole, as the whole text renders at once.
import { drawn_piece_html, live_pieces } from "./live_pieces.js";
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

// The pieces to render, each with the key its HTML is remembered by.
function pieces_of(blocks, live, before) {
  if (!live) {
    return { pieces: blocks.map((markdown) => ({ markdown, continues_table: false })), grown: [] };
  }
  const grown = blocks.map((block, i) => live_pieces(block, before?.grown[i] ?? null));
  return { pieces: grown.flatMap((g) => g.pieces), grown };
}

const key_of = (piece) => (piece.continues_table ? `\u0001${piece.markdown}` : piece.markdown);

function rendered_text(segment, live, before) {
  // An empty block draws nothing; leaving it out keeps the streamed pieces and the finished
  // ones in step.
  const blocks = segment.content.trim() === "" ? [] : split_markdown_blocks(segment.content);
  const drawn = blocks.filter((block) => block !== "");
  const { pieces, grown } = pieces_of(drawn, live, before);
  const known = new Map(before ? before.texts.map((key, i) => [key, before.html[i]]) : []);
  const texts = pieces.map(key_of);
  const html = pieces.map(
    (piece, i) => known.get(texts[i]) ?? drawn_piece_html(piece, render_markdown(piece.markdown)),
  );
  return { ...segment, texts, html, live, grown };
}

export class ReplyRenderer {
  #segments = [];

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
        ? rendered_text(segment, live, before?.type === "text" ? before : null)
        : segment;
    });
    return this.#segments;
  }
}

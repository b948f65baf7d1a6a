// A reply as the chat draws it: its segments, each prose segment with the pieces it is drawn
// in. A reply that grows keeps the objects and the HTML of everything that did not change, so
// a new piece of text costs the rendering of the piece it lands in, not of the whole reply.
// While it streams, a long block is drawn in bounded pieces (markdown/live_pieces.js); once
// finished, it keeps those pieces where they render as the whole block does
// (markdown/finished_pieces.js), and is rendered whole otherwise. The HTML of a piece is
// rendered when it is drawn (drawing.js).
import {
  begin_piece,
  finished_pieces,
  live_pieces,
  render_piece,
  split_markdown_blocks,
  whole,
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

// A piece whose text joins the paragraph above it, once their rendering allows it.
const joins_text = (piece) => piece.joins === "paragraph" || piece.joins === "words";

function pieces_text(content, live, before_grown) {
  // An empty block draws nothing; leaving it out keeps the streamed pieces and the finished
  // ones in step.
  const blocks = content.trim() === "" ? [] : split_markdown_blocks(content);
  const drawn = blocks.filter((block) => block !== "");
  const grown = drawn.map((block, i) =>
    (live ? live_pieces : finished_pieces)(block, before_grown?.[i] ?? null),
  );
  const parts = grown.map((g, i) => ({ block: drawn[i], pieces: g.pieces }));
  return {
    pieces: grown.flatMap((g) => g.pieces),
    grown: grown.map((g) => g.grown ?? g),
    unsettled: parts.filter((part) => part.pieces.some(joins_text)),
    parts,
  };
}

// A prose segment, its pieces worked out when they are first asked for: a reply of
// thousands of segments places its last ones at once and the rest a few a frame, and working
// out the pieces of all of them first took longer than drawing its last screen.
class TextSegment {
  type = "text";
  #grows_from;
  #made = null;

  constructor(content, live, before) {
    this.content = content;
    this.live = live;
    // What the segment before grew from when it was never worked out: a reply streaming
    // out of view still grows from its last drawn pieces, and holds no chain of texts.
    this.#grows_from = before?.grown_so_far ?? null;
  }

  get grown_so_far() {
    return this.#made?.grown ?? this.#grows_from;
  }

  #work_out() {
    if (this.#made === null) {
      this.#made = pieces_text(this.content, this.live, this.#grows_from);
      this.#grows_from = null;
    }
    return this.#made;
  }

  get pieces() {
    return this.#work_out().pieces;
  }

  set pieces(pieces) {
    this.#work_out().pieces = pieces;
  }

  get unsettled() {
    return this.#work_out().unsettled;
  }

  set unsettled(parts) {
    this.#work_out().unsettled = parts;
  }

  get parts() {
    return this.#work_out().parts;
  }
}

export class ReplyRenderer {
  #segments = [];
  // The rendering of the pieces of the last segments given, by key.
  #rendered = new Map();
  // Renderings begun (`begin`), by key: what is left of each.
  #begun = new Map();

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
        ? new TextSegment(segment.content, live, before?.type === "text" ? before : null)
        : segment;
    });
    // Nothing rendered yet (a reply just opened) settles nothing and leaves nothing to forget.
    if (this.#rendered.size > 0 || this.#begun.size > 0) {
      const texts = this.#segments.filter((s) => s.type === "text");
      // What the stream rendered already settles a finished reply at once.
      for (const segment of texts) {
        this.settle(segment, false);
      }
      const keys = new Set(texts.flatMap((s) => s.parts.flatMap((part) => part.pieces.map(key_of))));
      for (const held of [this.#rendered, this.#begun]) {
        for (const key of held.keys()) {
          if (!keys.has(key)) {
            held.delete(key);
          }
        }
      }
    }
    return this.#segments;
  }

  #render(piece) {
    const key = key_of(piece);
    let rendered = this.#rendered.get(key);
    if (rendered === undefined) {
      const begun = this.#begun.get(key);
      this.#begun.delete(key);
      rendered = begun ? begun.result() : render_piece(piece.markdown);
      this.#rendered.set(key, rendered);
    }
    return rendered;
  }

  // Runs the next step of rendering a long piece (its Markdown step, then the parse of its
  // HTML), unless it is rendered; `html` runs what is left. Answers whether it ran anything.
  begin(piece) {
    const key = key_of(piece);
    if (this.#rendered.has(key)) {
      return false;
    }
    const begun = this.#begun.get(key);
    if (begun === undefined) {
      this.#begun.set(key, begin_piece(piece.markdown));
      return true;
    }
    return begun.step();
  }

  // The parsed HTML of a long piece begun, to be sanitized as it grows into the page
  // (`sanitizing_tree`), and `grown(html)`, to be called with its HTML once it has; or null.
  tree(piece) {
    const key = key_of(piece);
    const begun = this.#begun.get(key);
    const tree = begun?.tree();
    if (!tree) {
      return null;
    }
    this.#begun.delete(key);
    return { tree, grown: (html) => this.#rendered.set(key, begun.grown(html)) };
  }

  // The piece's HTML, rendered once for as long as it is drawn.
  html(piece) {
    return this.#render(piece).html;
  }

  // Whether the segment's pieces are the ones to draw. A block whose pieces join text to the
  // paragraph above them keeps its pieces only where the Markdown step left nothing of either
  // side unpaired, and is rendered whole otherwise; that is known once they are rendered, one
  // piece a call (`render`: may render one; else answers false while one is missing).
  settle(segment, render = true) {
    if (segment.type !== "text" || segment.unsettled.length === 0) {
      return true;
    }
    for (const part of segment.unsettled) {
      const missing = part.pieces.find((piece) => !this.#rendered.has(key_of(piece)));
      if (missing !== undefined) {
        if (render) {
          this.#render(missing);
        }
        return false;
      }
    }
    for (const part of segment.unsettled) {
      const joined = part.pieces.every(
        (piece, i) =>
          !joins_text(piece) ||
          (this.#render(part.pieces[i - 1]).text_last && this.#render(piece).text_first),
      );
      if (!joined) {
        part.pieces = [whole(part.block)];
      }
    }
    segment.unsettled = [];
    segment.pieces = segment.parts.flatMap((part) => part.pieces);
    return true;
  }
}

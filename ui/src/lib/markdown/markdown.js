// Markdown prose of a reply to safe HTML, and the block-by-block form used while a reply
// streams so that only its growing end is rendered again.
import { Lexer, Tokenizer, marked } from "marked";
import { address_runs } from "./address_runs.js";
import { anchor_rules } from "./anchored_rules.js";
import { track_inline_texts } from "./inline_texts.js";
import { with_break_opportunities } from "./long_words.js";
import { bound_container_nesting, inline_depth_guard } from "./nesting.js";
import { quote_runs } from "./quote_runs.js";
import { sanitize, sanitizing_tree } from "./sanitizing.js";
import { windowed_delimiters, windowed_tags } from "./search_windows.js";
import { space_runs } from "./space_runs.js";

marked.setOptions({ gfm: true, breaks: true });
const WINDOWED = {
  emStrong: windowed_delimiters(Tokenizer.prototype.emStrong),
  del: windowed_delimiters(Tokenizer.prototype.del),
};
marked.use(
  inline_depth_guard(Tokenizer, WINDOWED),
  quote_runs(Tokenizer),
  windowed_tags(Tokenizer),
  space_runs,
  address_runs(Tokenizer),
);
track_inline_texts(Lexer);
anchor_rules(Lexer.rules.block.gfm);
anchor_rules(Lexer.rules.inline.breaks);
anchor_rules(new Lexer().tokenizer.rules.other);

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function plain_text_html(text) {
  const escaped = text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
  return `<p>${escaped.replace(/\r?\n/g, "<br>")}</p>`;
}

// Characters that, left in a paragraph's text after the Markdown step, could open or close
// emphasis, strike-through, code, a link, raw HTML or an escape with text beyond the piece.
const UNPAIRED = /[*_~`[\]<\\]/;

const paired = (tokens = []) =>
  tokens.every((token) =>
    token.type === "text" && !token.tokens ? !UNPAIRED.test(token.raw) : paired(token.tokens),
  );

const joins_text = (token) => token?.type === "paragraph" && paired(token.tokens);

const plain_piece = (source) => ({
  html: with_break_opportunities(plain_text_html(source)),
  text_first: false,
  text_last: false,
});

// The Markdown step: the tokens and the HTML before the sanitizer, or null for a text the
// Markdown step cannot take.
function marked_up(source) {
  try {
    const tokens = marked.lexer(bound_container_nesting(source));
    return { tokens, unsafe: with_break_opportunities(marked.parser(tokens)) };
  } catch {
    return null;
  }
}

function piece_of(tokens, html) {
  const blocks = tokens.filter((token) => token.type !== "space");
  return { html, text_first: joins_text(blocks[0]), text_last: joins_text(blocks.at(-1)) };
}

// The safe HTML of a piece of prose, and whether its first and its last block are paragraphs
// whose text may join text before and after it: nothing of theirs is left unpaired.
// A text the Markdown step cannot take still shows, as what it says.
export function render_piece(text) {
  return begin_piece(text).result();
}

// `render_piece` a step at a time, for a long block whose rendering would hold the window:
// this call runs the Markdown step, `step()` parses its HTML (answering whether it ran
// anything), `tree()` gives that parse to be sanitized as it grows into the page
// (`sanitizing_tree`; null for a text the Markdown step cannot take), and `grown(html)` the
// rendering once it is sanitized. `result()` gives the rendering at once instead.
export function begin_piece(text) {
  const source = String(text ?? "");
  const markup = marked_up(source);
  let tree = null;
  let parsed = false;
  return {
    step() {
      if (markup === null || parsed) {
        return false;
      }
      parsed = true;
      try {
        tree = sanitizing_tree(markup.unsafe);
      } catch {
        // Left to `result()`.
      }
      return true;
    },
    tree: () => tree,
    grown: (html) => piece_of(markup.tokens, html),
    result() {
      try {
        return markup ? piece_of(markup.tokens, sanitize(markup.unsafe)) : plain_piece(source);
      } catch {
        return plain_piece(source);
      }
    },
  };
}

export function render_markdown(text) {
  return render_piece(text).html;
}

// Constructs whose block can run across a blank line, raw HTML (whose elements the
// sanitizer would close at a piece's end), and link reference definitions (which reach the
// whole text; their labels are at most 999 characters): a text holding any of them is
// rendered in one piece.
const SPANS_BLANK_LINES = /~~~|```|<[!?/A-Za-z]|^ {0,3}\[[^\]]{0,999}\]:/m;

// A line that continues or belongs to the block above it even after a blank line: an
// indented line, a list item (a loose list), or a line that is itself blank.
const JOINS_PREVIOUS = /^(?:[ \t\r\n]|[*+-](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;

// Splits prose at blank lines where each piece renders to exactly the HTML the whole text
// gives for that part, so pieces can be rendered, and remembered, one at a time.
export function split_markdown_blocks(text) {
  const source = String(text ?? "");
  if (SPANS_BLANK_LINES.test(source)) {
    return [source];
  }
  const blocks = [];
  let start = 0;
  let from = 0;
  for (;;) {
    const gap = source.indexOf("\n\n", from);
    if (gap < 0) {
      break;
    }
    let next = gap + 2;
    while (source[next] === "\n") {
      next += 1;
    }
    if (next >= source.length) {
      break;
    }
    if (!JOINS_PREVIOUS.test(source.slice(next, next + 12))) {
      blocks.push(source.slice(start, gap));
      start = next;
    }
    from = next;
  }
  blocks.push(source.slice(start));
  return blocks;
}

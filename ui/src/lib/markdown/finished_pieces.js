// The pieces a finished block of prose is drawn in. A long block was drawn in pieces while it
// streamed (live_pieces.js); where every one of those pieces starts at a place that ends all
// that was open before it, the pieces render as their parts of the whole block do, and the
// finished reply keeps them: before a heading, or between two rows of a table (the piece that
// continues a table repeats its head for the Markdown step, and its rows join the table above
// when it is drawn). Any other block is rendered whole.
import { HEADING_LINE, live_pieces } from "./live_pieces.js";

// Lines that end a table, as the Markdown library takes them: blank, indented as code, a
// quote, a heading, a list item, a fence, raw HTML or a thematic break.
const ENDS_TABLE = /^(?:[ \t]*$| {0,3}(?:[>#<]|[-*+](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$)|```|~~~)|(?: {4}|\t))/;
const THEMATIC_BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?(?:[ \t]*\|[ \t]*:?-+:?)*[ \t]*\|?$/;

const is_row = (line) => !ENDS_TABLE.test(line) && !THEMATIC_BREAK.test(line);

// The cells of a row, as the library counts them: pipes at either end are no cells, and an
// escaped pipe is text.
function cell_count(line) {
  const trimmed = line.trim().replace(/^\|/, "").replace(/(?<!\\)\|$/, "");
  return trimmed.split(/(?<!\\)\|/).length;
}

function opens_table(header, delimiter) {
  return (
    header.includes("|") &&
    is_row(header) &&
    delimiter !== undefined &&
    delimiter.length < 1000 &&
    DELIMITER_ROW.test(delimiter.trim()) &&
    cell_count(header) === cell_count(delimiter)
  );
}

// Where in the block a piece may start: each heading line, and each table row after the
// first of a table that starts the block or follows a heading, with that table's head.
// A heading line inside a fenced block or an HTML block is no heading, and a reference
// definition reaches the whole text: a block holding any of them has no such places.
const OPAQUE = /~~~|```|^ {0,3}\[[^\]]{0,999}\]:/m;
const RAW_HTML = /<[!?/A-Za-z]/;
const TAG = /<(\/?)([A-Za-z][A-Za-z0-9-]*)(?:\s+[A-Za-z_:][\w.:-]*(?:\s*=\s*(?:[^\s"'=<>`]+|'[^']*'|"[^"]*"))?)*\s*(\/?)>/g;
const VOID = new Set(["area", "br", "col", "embed", "hr", "img", "input", "source", "track", "wbr"]);
// Elements whose content the HTML parser reads as text, or that it closes or moves by rules
// of their own.
const KEPT_APART = new Set(
  ("script style pre textarea title xmp iframe noembed noframes noscript plaintext template " +
    "select table tr td th tbody thead tfoot li p ul ol dl dt dd option html head body").split(" "),
);

// Names that start an HTML block wherever their tag stands on the line.
const BLOCK_NAMES = new Set(
  ("address article aside base basefont blockquote body caption center col colgroup dd " +
    "details dialog dir div dl dt fieldset figcaption figure footer form frame frameset h1 h2 " +
    "h3 h4 h5 h6 head header hr html iframe legend li link main menu menuitem nav noframes ol " +
    "optgroup option p param search section summary table tbody td tfoot th thead title tr " +
    "track ul script style pre textarea").split(" "),
);

// Whether the line starts an HTML block, which runs on to the next blank line: a tag of one
// of those names, or any tag alone on its line.
function starts_html_block(line) {
  const start = /^ {0,3}<\/?([A-Za-z][A-Za-z0-9-]*)?/.exec(line);
  if (start === null) {
    return false;
  }
  if (start[1] === undefined || BLOCK_NAMES.has(start[1].toLowerCase())) {
    return true;
  }
  const trimmed = line.trim();
  const first = new RegExp(TAG.source).exec(trimmed);
  return first === null || (first.index === 0 && first[0].length === trimmed.length);
}

// Raw HTML that stays inside its line: no line starts an HTML block, and each line's tags
// close in the order they opened, so no element the sanitizer would close at a piece's end
// runs across a heading. Anything it cannot tell is taken as reaching further.
function html_stays_in_lines(block) {
  for (const line of block.split("\n")) {
    if (!RAW_HTML.test(line)) {
      continue;
    }
    if (starts_html_block(line) || /<[!?]|\\<|`/.test(line)) {
      return false;
    }
    const open = [];
    let end = 0;
    for (const [tag, closing, name, self_closing] of line.matchAll(TAG)) {
      const at = line.indexOf(tag, end);
      const lower = name.toLowerCase();
      if (RAW_HTML.test(line.slice(end, at)) || KEPT_APART.has(lower) || self_closing) {
        return false;
      }
      end = at + tag.length;
      if (VOID.has(lower)) {
        continue;
      }
      if (!closing) {
        open.push(lower);
      } else if (open.pop() !== lower) {
        return false;
      }
    }
    if (open.length > 0 || RAW_HTML.test(line.slice(end))) {
      return false;
    }
  }
  return true;
}

export function exact_starts(block) {
  const starts = new Map();
  if (OPAQUE.test(block) || (RAW_HTML.test(block) && !html_stays_in_lines(block))) {
    return starts;
  }
  const lines = block.split("\n");
  let at = 0;
  const offsets = lines.map((line) => {
    const offset = at;
    at += line.length + 1;
    return offset;
  });
  for (let i = 0; i < lines.length; i += 1) {
    const heading = HEADING_LINE.test(lines[i]);
    if (heading && i > 0) {
      starts.set(offsets[i], { head: null });
    }
    const table_may_start = i === 0 || HEADING_LINE.test(lines[i - 1]);
    if (!heading && table_may_start && opens_table(lines[i], lines[i + 1])) {
      const head = `${lines[i]}\n${lines[i + 1]}\n`;
      let row = i + 2;
      while (row < lines.length && is_row(lines[row])) {
        if (row > i + 2) {
          starts.set(offsets[row], { head });
        }
        row += 1;
      }
      i = row - 1;
    }
  }
  return starts;
}

// The block's pieces, as live_pieces cut it, when they render as the whole block does; else
// the block as one piece. `prior`: what live_pieces gave for the block while it streamed.
export function finished_pieces(block, prior = null) {
  const grown = live_pieces(block, prior);
  const { pieces } = grown;
  if (pieces.length <= 1) {
    return { pieces, grown };
  }
  const starts = exact_starts(block);
  const exact = pieces.slice(1).every((piece) => {
    const start = starts.get(piece.at);
    if (start === undefined) {
      return false;
    }
    return start.head === null
      ? !piece.continues_table
      : piece.continues_table && piece.markdown.startsWith(start.head);
  });
  if (!exact) {
    return { pieces: [{ markdown: block, continues_table: false, at: 0 }], grown };
  }
  return { pieces, grown };
}

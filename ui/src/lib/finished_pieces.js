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
// A heading line inside a fenced block or raw HTML is no heading, and a reference definition
// reaches the whole text: a block holding any of them has no such places.
const OPAQUE = /~~~|```|<[!?/A-Za-z]|^ {0,3}\[[^\]]{0,999}\]:/m;

export function exact_starts(block) {
  const starts = new Map();
  if (OPAQUE.test(block)) {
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

// While a reply streams, a long block of it (a list, a table or prose lines with no blank
// line between them) is drawn in pieces of bounded size: the finished pieces keep their
// HTML and only the last one is rendered again for each token. Each piece is rendered on its
// own, so a list or a paragraph shows split in two where one piece ends; the finished reply
// is rendered whole again.

// Characters a piece holds before it may end; it ends sooner than 4 times this at a line
// feed, and sooner than 16 times this in any case.
export const PIECE_LENGTH = 1200;

// A line after which a piece may end at last: one that starts a block of its own, rather than
// an indented continuation, a blank line, a table row or a heading underline.
const STARTS_FRESH = /[^\s|=]/;
// A heading at the start of a line ends whatever block was open, so a piece that ends before
// one renders as that part of the whole text does: it is where a piece ends first.
export const HEADING_LINE = /^#{1,6}(?:[ \t\n]|$)/;
const HEADING_PROBE = 8;

// Whether the line at `at` is a heading: true, false, or undefined while the text has not
// told yet.
function heading_at(text, at) {
  if (text[at] !== "#") {
    return false;
  }
  const probe = text.slice(at, at + HEADING_PROBE);
  if (at + probe.length >= text.length && /^#*$/.test(probe)) {
    return undefined;
  }
  return HEADING_LINE.test(probe);
}

function safe_cut(text, at) {
  const code = text.charCodeAt(at - 1);
  return code >= 0xd800 && code <= 0xdbff ? at + 1 : at;
}

// Where the piece starting at `start` ends, or -1 while the text does not decide it yet. Each
// rule looks only at text that has arrived, so a piece once ended never changes.
export function piece_end(text, start) {
  const soft = start + PIECE_LENGTH;
  const firm = start + 4 * PIECE_LENGTH;
  // Before a heading once the piece is long enough; before any fresh line once it is twice
  // that.
  const fresh = start + 2 * PIECE_LENGTH;
  for (let feed = text.indexOf("\n", soft); feed >= 0 && feed < firm; ) {
    const heading = heading_at(text, feed + 1);
    if (feed + 1 >= text.length || heading === undefined) {
      return -1;
    }
    if (heading || (feed >= fresh && STARTS_FRESH.test(text[feed + 1]))) {
      return feed + 1;
    }
    feed = text.indexOf("\n", feed + 1);
  }
  if (text.length <= firm) {
    return -1;
  }
  const feed = text.indexOf("\n", firm);
  if (feed >= 0 && feed < start + 8 * PIECE_LENGTH) {
    return feed + 1;
  }
  const loose = start + 8 * PIECE_LENGTH;
  const hard = start + 16 * PIECE_LENGTH;
  if (text.length <= loose) {
    return -1;
  }
  const space = text.indexOf(" ", loose);
  if (space >= 0 && space < hard) {
    return space + 1;
  }
  return text.length <= hard ? -1 : safe_cut(text, hard);
}

// What a piece that starts in the middle of a fenced block or a table needs in front of it
// to render as such: the fence's opening line, or the table's header and delimiter rows.
const NO_CONTEXT = { fence: null, table: null, last_line: "" };
const FENCE = /^ {0,3}(~{3,}|`{3,})/;
// Tested on the trimmed line, so that white space has one place to go.
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?(?:[ \t]*\|[ \t]*:?-+:?)*[ \t]*\|?$/;
const is_delimiter_row = (line) => line.length < 1000 && DELIMITER_ROW.test(line.trim());

function closes_fence(line, fence) {
  const marker = FENCE.exec(line)?.[1];
  return (
    marker !== undefined &&
    marker[0] === fence.marker[0] &&
    marker.length >= fence.marker.length &&
    line.trim() === marker
  );
}

function next_context(context, line) {
  if (context.fence) {
    const closed = closes_fence(line, context.fence);
    return { fence: closed ? null : context.fence, table: null, last_line: line };
  }
  const marker = FENCE.exec(line)?.[1];
  if (marker !== undefined) {
    return { fence: { marker, line }, table: null, last_line: line };
  }
  let table = null;
  if (context.table) {
    table = line.includes("|") && !HEADING_LINE.test(line) ? context.table : null;
  } else if (context.last_line.includes("|") && is_delimiter_row(line)) {
    table = `${context.last_line}\n${line}\n`;
  }
  return { fence: null, table, last_line: line };
}

function context_after(text, context) {
  let next = context;
  for (const line of text.split("\n")) {
    next = next_context(next, line);
  }
  return next;
}

// `at`: where the piece's own text starts in the block.
function piece(text, context, at) {
  if (context.fence) {
    return { markdown: `${context.fence.line}\n${text}`, continues_table: false, at };
  }
  // A heading ends the table above it.
  if (context.table && !HEADING_LINE.test(text)) {
    return { markdown: context.table + text, continues_table: true, at };
  }
  return { markdown: text, continues_table: false, at };
}

// The pieces of a growing block. `prior` is what this gave for the block before it grew; its
// finished pieces are kept when the block still starts with them.
export function live_pieces(block, prior = null) {
  const resumed = prior !== null && block.startsWith(prior.finished);
  const pieces = resumed ? prior.pieces.slice(0, prior.finished_count) : [];
  let start = resumed ? prior.finished.length : 0;
  let context = resumed ? prior.context : NO_CONTEXT;
  for (let end; (end = piece_end(block, start)) >= 0; start = end) {
    const text = block.slice(start, end);
    pieces.push(piece(text, context, start));
    // The text ends in a line feed (or inside a line): its last line is still to come.
    context = context_after(text.endsWith("\n") ? text.slice(0, -1) : text, context);
  }
  const finished_count = pieces.length;
  if (start < block.length) {
    pieces.push(piece(block.slice(start), context, start));
  }
  return { pieces, finished: block.slice(0, start), finished_count, context };
}

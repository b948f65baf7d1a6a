// The pieces a finished block of prose is drawn in. A long block was drawn in pieces while it
// streamed (live_pieces.js); where every one of those pieces starts at a place that ends all
// that was open before it, together they render as the whole block does, and the
// finished reply keeps them: before a heading, between two rows of a table (the piece that
// continues a table repeats its head for the Markdown step, and its rows join the table above
// when it is drawn), between two items of a tight list (its items join the list above), and
// between two lines of a paragraph or two words of one line (its text joins the paragraph
// above, once the Markdown step has shown that no emphasis, code or link runs across the cut:
// `joins_text`). Any other block is rendered whole.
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

// Fences and reference definitions: a block holding any of them is rendered whole.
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

// A list item at the start of its line: its kind (the bullet, or "n" and the delimiter of a
// number) and the indentation its content lines need. An empty item, or one whose marker a tab
// follows, is taken as reaching further.
function item_of(line) {
  const marker = /^(?:([*+-])|\d{1,9}([.)]))(?= |$)/.exec(line);
  if (marker === null || THEMATIC_BREAK.test(line)) {
    return null;
  }
  const spaces = /^ */.exec(line.slice(marker[0].length))[0].length;
  const rest = line.slice(marker[0].length + spaces);
  if (rest === "" || rest[0] === "\t") {
    return null;
  }
  const width = marker[0].length + (spaces > 4 ? 1 : spaces);
  return { kind: marker[1] ?? `n${marker[2]}`, width };
}

const SETEXT_UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const is_delimiter_row = (line) => line.length < 1000 && DELIMITER_ROW.test(line.trim());

// A line that goes on with the paragraph above it and starts no block of its own, taken
// strictly: nothing that could be a list item, a quote, a rule, a table or raw HTML.
function continues_paragraph(line) {
  return (
    /^[^\s>#<|]/.test(line) &&
    item_of(line) === null &&
    !/^\d{1,9}[.)]/.test(line) &&
    !/^[*+-](?:[ \t]|$)/.test(line) &&
    !THEMATIC_BREAK.test(line) &&
    !SETEXT_UNDERLINE.test(line) &&
    !is_delimiter_row(line)
  );
}

const leading_spaces = (line) => /^ */.exec(line)[0].length;

const LIST = { head: null, joins: "list" };
const PARAGRAPH = { head: null, joins: "paragraph" };
const WORDS = { head: null, joins: "words" };

// Where in the block a piece may start, by offset: { head: null } for a place that ends all
// that was open (a heading line, the line after one), { head } for a table row after the
// first of a table that starts the block or follows a heading, and { joins } for a place
// inside a block whose pieces join when drawn: "list" (an item of a tight list of one kind,
// its markers at the start of their lines), "paragraph" (a line of a paragraph that starts
// the block or follows a heading) or "words" (a place after one space in a line of such a
// paragraph, for pieces cut inside a line). A heading line inside a fenced block or an HTML
// block is no heading, and a reference definition reaches the whole text: a block holding
// any of them has no such places. Gives `get(offset)`.
export function exact_starts(block) {
  const starts = new Map();
  const words = [];
  const at_word = (at) =>
    block[at - 1] === " " &&
    block[at - 2] !== " " &&
    /\S/.test(block[at] ?? "") &&
    words.some(([from, to]) => at > from && at < to);
  const found = { get: (at) => starts.get(at) ?? (at_word(at) ? WORDS : undefined) };
  if (OPAQUE.test(block) || (RAW_HTML.test(block) && !html_stays_in_lines(block))) {
    return found;
  }
  // A blank line can make a list loose: its items then render otherwise.
  const lists_join = !/\n[ \t]*\n/.test(block);
  const lines = block.split("\n");
  let at = 0;
  const offsets = lines.map((line) => {
    const offset = at;
    at += line.length + 1;
    return offset;
  });
  // What the lines so far leave open: "fresh" (nothing), "list", "paragraph", or "none" (what
  // this does not follow).
  let open = { kind: "fresh" };
  // A paragraph's places count once it has ended: an underline makes it a heading.
  const end_paragraph = (kept) => {
    if (open.kind === "paragraph" && kept) {
      for (const offset of open.places) {
        starts.set(offset, PARAGRAPH);
      }
      words.push(...open.words);
    }
    open = { kind: "none" };
  };
  const word_range = (i) =>
    RAW_HTML.test(lines[i]) ? [] : [[offsets[i], offsets[i] + lines[i].length]];
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    if (HEADING_LINE.test(line)) {
      end_paragraph(true);
      if (i > 0) {
        starts.set(offsets[i], { head: null });
      }
      open = { kind: "fresh" };
    } else if (open.kind === "fresh") {
      if (i > 0) {
        starts.set(offsets[i], { head: null });
      }
      open = { kind: "none" };
      if (opens_table(line, lines[i + 1])) {
        const head = `${line}\n${lines[i + 1]}\n`;
        let row = i + 2;
        while (row < lines.length && is_row(lines[row])) {
          if (row > i + 2) {
            starts.set(offsets[row], { head });
          }
          row += 1;
        }
        i = row - 1;
      } else if (item_of(line) !== null) {
        open = { kind: "list", item: item_of(line) };
      } else if (continues_paragraph(line)) {
        open = { kind: "paragraph", places: [], words: word_range(i) };
      }
    } else if (open.kind === "list") {
      const item = item_of(line);
      if (item !== null && item.kind === open.item.kind) {
        if (lists_join) {
          starts.set(offsets[i], LIST);
        }
        open.item = item;
      } else if (item !== null || line.trim() === "" || leading_spaces(line) < open.item.width) {
        open = { kind: "none" };
      }
      // Else a line of the item's own content.
    } else if (open.kind === "paragraph") {
      if (SETEXT_UNDERLINE.test(line)) {
        end_paragraph(false);
      } else if (continues_paragraph(line) && !opens_table(line, lines[i + 1])) {
        // After a line ending in spaces or a backslash the paragraph breaks otherwise.
        if (!/[ \t\\]$/.test(lines[i - 1])) {
          open.places.push(offsets[i]);
        }
        open.words.push(...word_range(i));
      } else {
        end_paragraph(true);
      }
    }
  }
  end_paragraph(true);
  return found;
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
  const placed = pieces.slice(1).map((piece) => {
    const start = starts.get(piece.at);
    if (start === undefined) {
      return null;
    }
    if (start.head !== null) {
      return piece.continues_table && piece.markdown.startsWith(start.head) ? piece : null;
    }
    if (piece.continues_table) {
      return null;
    }
    return start.joins ? { ...piece, joins: start.joins } : piece;
  });
  if (placed.includes(null)) {
    return { pieces: [whole(block)], grown };
  }
  return { pieces: [pieces[0], ...placed], grown };
}

// The block as one piece.
export const whole = (block) => ({ markdown: block, continues_table: false, at: 0 });

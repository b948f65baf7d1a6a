// The Markdown library's rule for plain text asks, at every space it passes, whether the
// spaces from there on end the line: across a run of spaces that does not, that costs the
// square of the run's length (20,000 spaces between two words took 2 s). Telling the
// library that something may start at a space no further than a short window ahead makes it
// take text in pieces of at most that window, cut at a space, which it joins again into one
// text. A cut at a space changes nothing: a space belongs to no word, address, entity or
// link, and nothing that ends or starts a text lies across one.
import { Runs, place_of } from "./inline_texts.js";

export const TEXT_WINDOW = 256;

// How far past the window a space is looked for; a text with no space that far is left whole
// (a word costs in proportion to its length).
const LOOK_AHEAD = 4 * TEXT_WINDOW;

const SPACES = / */y;
const SPACE = / /;

// `rest` is the text after the first character of the text being taken. Gives the index in
// `rest` of the space to cut at, or undefined for no cut. Spaces that end a line go whole to
// the line break after them, as they do uncut.
export function space_cut(rest) {
  if (rest.length < TEXT_WINDOW) {
    return undefined;
  }
  let cut = rest.lastIndexOf(" ", TEXT_WINDOW - 1);
  if (cut <= 0) {
    cut = rest.slice(0, LOOK_AHEAD).indexOf(" ", TEXT_WINDOW);
    if (cut <= 0) {
      return undefined;
    }
  }
  const place = place_of(rest);
  if (place !== undefined) {
    const { current, at } = place;
    const { start, end } = spaces_of(current).run_of(at + cut);
    if (current.text[end] === "\n") {
      return start >= at ? start - at : undefined;
    }
  }
  return cut;
}

function spaces_of(current) {
  current.found.spaces ??= new Runs(current.text, SPACES, SPACE);
  return current.found.spaces;
}

// The line-break rule, at a piece that starts inside a run of spaces, reads the rest of the
// run to see whether a line feed ends it: once for each piece, the square of the run's length
// again, only smaller. The run, found once, tells it at once.
function break_at_spaces(src) {
  if (src[0] !== " ") {
    return false;
  }
  const place = place_of(src);
  if (place === undefined) {
    return false;
  }
  const { end } = spaces_of(place.current).run_of(place.at);
  return place.current.text[end] === "\n" ? false : undefined;
}

// A Markdown extension that never matches; it only names where text may be cut.
export const space_runs = {
  tokenizer: { br: break_at_spaces },
  extensions: [
    {
      name: "space_runs",
      level: "inline",
      start: space_cut,
      tokenizer: () => undefined,
    },
  ],
};

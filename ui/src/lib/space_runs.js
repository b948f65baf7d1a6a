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
    current.found.spaces ??= new Runs(current.text, SPACES, SPACE);
    const { start, end } = current.found.spaces.run_of(at + cut);
    if (current.text[end] === "\n") {
      return start >= at ? start - at : undefined;
    }
  }
  return cut;
}

// A Markdown extension that never matches; it only names where text may be cut.
export const space_runs = {
  extensions: [
    {
      name: "space_runs",
      level: "inline",
      start: space_cut,
      tokenizer: () => undefined,
    },
  ],
};

// Some of the Markdown library's rules search the rest of the text for a closing mark: an
// emphasis or strike-through for its closing run of "_", "*" or "~", a raw HTML comment,
// processing instruction, declaration or CDATA section for its end. A text holding thousands
// of openers without their closers costs the square of its length ("__a_" 5,000 times: 5 s).
// Each such search runs on a window of the text; a closer further away than the window is
// not found, and its opener shows as written.

export const DELIMITER_WINDOW = 1000;
export const HTML_WINDOW = 4096;

const MARK = /[*_~]/;

// Where a window of at least `length` ends: after a character that is no mark, so that every
// run of marks in it is followed by what follows it in the whole text (at the window's very
// end a run would count as followed by nothing, and so as able to close). Only a run of
// marks longer than the window is cut.
function window_end(source, length) {
  let end = length;
  while (end < source.length && end < 2 * length && MARK.test(source[end - 1])) {
    end += 1;
  }
  return end;
}

// An emphasis or strike-through rule, (source, masked source, previous character), on the
// window. The masked source is the whole inline text with the same length, so it is cut to
// keep the source's place in it, and the run of marks before it plus the two characters
// before that, which decide whether the opener can open.
export function windowed_delimiters(rule) {
  return function (source, masked, ...rest) {
    // Only a mark opens anything; elsewhere the walk back below would cross a whole run of
    // spaces (or letters) at every place in it, the square of its length again.
    if (source.length <= DELIMITER_WINDOW || !MARK.test(source[0])) {
      return rule.call(this, source, masked, ...rest);
    }
    const at = masked.length - source.length;
    let from = at;
    while (from > 0 && masked[from - 1] === masked[at]) {
      from -= 1;
    }
    from = Math.max(0, from - 2);
    const end = window_end(source, DELIMITER_WINDOW);
    return rule.call(this, source.slice(0, end), masked.slice(from, at + end), ...rest);
  };
}

// Of the raw HTML forms, only these search without bound: "<!--", "<?", "<!x" and
// "<![CDATA[".
const OPEN_ENDED = /^<[!?]/;

export function windowed_tags(Tokenizer) {
  const original = Tokenizer.prototype.tag;
  return {
    tokenizer: {
      tag(source) {
        if (source.length <= HTML_WINDOW || !OPEN_ENDED.test(source)) {
          return false;
        }
        return original.call(this, source.slice(0, HTML_WINDOW));
      },
    },
  };
}

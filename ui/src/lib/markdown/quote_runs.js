// The Markdown library takes a quote by matching every line that may belong to it (quoted
// lines and the unquoted lines that continue a quoted paragraph) and then walks those lines
// once per change from unquoted back to quoted, copying the rest each time; when the quote
// ends early, at a heading, say, the next quote matches the rest again. A reply alternating
// the two kinds of line took seconds for a few thousand lines ("> # a\nb" 2,500 times: 19 s).
// Past a bounded number of such changes, a quote is taken as several quotes, one after the
// other, each cut before a quoted line.

export const MAX_QUOTE_RETURNS = 16;

const QUOTED = /^ {0,3}>/;
const BLANK = /^[ \t]*$/;

// The length of the start of `source` to take as one quote, or undefined to take it whole.
// A blank line ends every quote, and so ends the search.
export function quote_cut(source) {
  let returns = 0;
  let unquoted = false;
  let start = 0;
  while (start < source.length) {
    const end = source.indexOf("\n", start);
    const line = source.slice(start, end < 0 ? source.length : end);
    if (BLANK.test(line)) {
      return undefined;
    }
    if (!QUOTED.test(line)) {
      unquoted = true;
    } else if (unquoted) {
      unquoted = false;
      returns += 1;
      if (returns === MAX_QUOTE_RETURNS) {
        return start;
      }
    }
    if (end < 0) {
      break;
    }
    start = end + 1;
  }
  return undefined;
}

// A Markdown extension: the quote rule on at most as much of the text as `quote_cut` allows.
export function quote_runs(Tokenizer) {
  const original = Tokenizer.prototype.blockquote;
  return {
    tokenizer: {
      blockquote(source) {
        if (!QUOTED.test(source)) {
          return false;
        }
        const cut = quote_cut(source);
        return cut === undefined ? false : original.call(this, source.slice(0, cut));
      },
    },
  };
}

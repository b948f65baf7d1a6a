// The inline texts the Markdown library is reading, the innermost last, so that a rule given
// what is left of one can tell where in it it stands, and remember what it found there once.

const reading = [];

// Every inline text read is known, with a place for what rules remember about it.
export function track_inline_texts(Lexer) {
  const inline_tokens = Lexer.prototype.inlineTokens;
  Lexer.prototype.inlineTokens = function (text, ...rest) {
    reading.push({ text, found: {} });
    try {
      return inline_tokens.call(this, text, ...rest);
    } finally {
      reading.pop();
    }
  };
}

// `rest`, what is left of the inline text being read: that text and the index of `rest` in
// it, or undefined outside of the library's reading.
export function place_of(rest) {
  const current = reading.at(-1);
  if (current === undefined || rest.length > current.text.length) {
    return undefined;
  }
  return { current, at: current.text.length - rest.length };
}

// A run of characters of one kind in a text, found once and then known for every place in
// it: `kind` is a sticky expression matching any number of them, `one` a single one.
export class Runs {
  constructor(text, kind, one) {
    this.text = text;
    this.kind = kind;
    this.one = one;
    this.start = -1;
    this.end = -1;
  }

  // The run holding `at`, as { start, end }.
  run_of(at) {
    if (at < this.start || at >= this.end) {
      this.kind.lastIndex = at;
      this.kind.exec(this.text);
      this.end = this.kind.lastIndex;
      this.start = at;
      while (this.start > 0 && this.one.test(this.text[this.start - 1])) {
        this.start -= 1;
      }
    }
    return { start: this.start, end: this.end };
  }
}

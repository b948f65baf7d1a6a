// The Markdown library's setext-heading expression (lines of text, then a line of "=" or "-"),
// matched a line at a time. Tried at the start of every paragraph and list item, it walks the
// text a character at a time through a lazy group, which the web view's engine runs many times
// slower than the rest of the lexer: about half of lexing a paragraph there. The same answers
// come from simple sticky expressions tried once per line.

const HEAD = "^(?!";
const MIDDLE = ")((?:.|\\n(?!";
const TAIL = "))+?)\\n {0,3}(=+|-+)[ \\t]*(?:\\n+|$)";

// A run of characters that "." matches (no flags: any code unit but these four).
const LINE = /[^\n\r\u2028\u2029]*/y;

function sticky_test(regex, text, at) {
  regex.lastIndex = at;
  return regex.test(text);
}

// An expression of the shape ^(?!start)((?:.|\n(?!next))+?)\n {0,3}(=+|-+)[ \t]*(?:\n+|$),
// as a twin that gives the same matches; null for any other expression.
export function setext_rule(regex) {
  const { source, flags } = regex;
  if (flags !== "" || !source.startsWith(HEAD) || !source.endsWith(TAIL)) {
    return null;
  }
  const middle = source.indexOf(MIDDLE);
  if (middle < 0 || source.indexOf(MIDDLE, middle + 1) >= 0) {
    return null;
  }
  const start = source.slice(HEAD.length, middle);
  const next = source.slice(middle + MIDDLE.length, source.length - TAIL.length);
  let parts;
  try {
    parts = {
      start: new RegExp(`(?!${start})`, "y"),
      next: new RegExp(`\\n(?!${next})`, "y"),
      underline: new RegExp(`\\n {0,3}(=+|-+)[ \\t]*(?:\\n+|$)`, "y"),
    };
  } catch {
    return null;
  }
  return new SetextRule(source, parts, regex);
}

class SetextRule extends RegExp {
  #parts;
  #original;

  constructor(source, parts, original) {
    super(source, "y");
    this.#parts = parts;
    this.#original = original;
  }

  // Lazily: at each line feed after the first character, the underline ends the match if it
  // is there; else the text goes on through the line feed only where `next` allows it.
  exec(text) {
    this.lastIndex = 0;
    const input = String(text);
    const { start, next, underline } = this.#parts;
    if (!sticky_test(start, input, 0)) {
      return null;
    }
    let at = 0;
    for (;;) {
      if (at > 0 && input[at] === "\n") {
        underline.lastIndex = at;
        const found = underline.exec(input);
        if (found !== null) {
          const result = [input.slice(0, at + found[0].length), input.slice(0, at), found[1]];
          return Object.assign(result, { index: 0, input, groups: undefined });
        }
      }
      if (input[at] === "\n") {
        if (!sticky_test(next, input, at)) {
          return null;
        }
        at += 1;
        continue;
      }
      LINE.lastIndex = at;
      LINE.exec(input);
      if (LINE.lastIndex === at) {
        return null;
      }
      at = LINE.lastIndex;
    }
  }

  [Symbol.split](text, limit) {
    return this.#original[Symbol.split](text, limit);
  }
}

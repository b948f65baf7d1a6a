// Bounds how deeply a reply's Markdown nests. The Markdown library recurses once per level of
// quotes and lists and once per level of emphasis, strike-through and link text, and spends
// time in proportion to the depth on every level: a reply of thousands of ">" exhausts the
// stack (and the page's patience) before anything is drawn.

export const MAX_CONTAINER_DEPTH = 16;
export const MAX_INLINE_DEPTH = 16;

// Invisible, and neither white space nor punctuation to Markdown: before a marker it makes
// the rest of the line plain content, and in code it changes nothing that shows.
const WORD_JOINER = "\u2060";

const BULLET = /^[-+*](?=[ \t]|$)/;
const ORDINAL = /^\d{1,9}[.)](?=[ \t]|$)/;
const THEMATIC_BREAK = /^([-*_])(?:[ \t]*\1){2,}[ \t]*$/;

function marker_length(line, at) {
  if (line[at] === ">") {
    return 1;
  }
  const rest = line.slice(at, at + 11);
  return (BULLET.exec(rest) ?? ORDINAL.exec(rest))?.[0].length ?? 0;
}

// A line opens at most one container per quote or list marker at its start, and a nested
// list needs at least two columns of indentation per level it continues. So the level of the
// k-th marker is at most k plus half the white space before it (not counting the one space
// that ends each marker). A marker past the bound is made plain text.
function bound_line(line) {
  let at = 0;
  let column = 0;
  let markers = 0;
  let indentation = 0;
  for (;;) {
    let run = 0;
    while (line[at] === " " || line[at] === "\t") {
      const width = line[at] === "\t" ? 4 - (column % 4) : 1;
      column += width;
      run += width;
      at += 1;
    }
    const length = marker_length(line, at);
    if (length === 0) {
      return line;
    }
    indentation += markers > 0 ? Math.max(0, run - 1) : run;
    markers += 1;
    if (markers + Math.floor(indentation / 2) > MAX_CONTAINER_DEPTH) {
      // "- - - -" and "* * *" go on as a rule at this level, not as lists.
      if (THEMATIC_BREAK.test(line.slice(at))) {
        return line;
      }
      return line.slice(0, at) + WORD_JOINER + line.slice(at);
    }
    at += length;
    column += length;
  }
}

// The text with every line's quote and list markers past the bound turned into plain text.
export function bound_container_nesting(text) {
  const source = String(text ?? "");
  if (!/[>*+\-\d]/.test(source)) {
    return source;
  }
  return source.split("\n").map(bound_line).join("\n");
}

// Inline spans nest through the library's own delimiter matching, which no count on the text
// reproduces, so their depth is bounded where the library opens each span. Past the bound a
// run of delimiters is taken whole as text: taken one character at a time, a long run costs
// time in proportion to its length at every character.
const DELIMITER_RUN = { emStrong: /^(?:\*+|_+)/, del: /^~+/, link: null, reflink: null };

function as_text(pattern, source) {
  const run = pattern?.exec(source)?.[0];
  return run ? { type: "text", raw: run, text: run } : undefined;
}

// A Markdown extension whose inline tokenizers that recurse all count one depth; `rules`
// may stand in for some of the library's own.
export function inline_depth_guard(Tokenizer, rules = {}) {
  let depth = 0;
  const bounded = (name) => {
    const original = rules[name] ?? Tokenizer.prototype[name];
    return function (source, ...rest) {
      if (depth >= MAX_INLINE_DEPTH) {
        return as_text(DELIMITER_RUN[name], source);
      }
      depth += 1;
      try {
        return original.call(this, source, ...rest);
      } finally {
        depth -= 1;
      }
    };
  };
  return {
    tokenizer: Object.fromEntries(Object.keys(DELIMITER_RUN).map((name) => [name, bounded(name)])),
  };
}

// The web view's regular expressions, given an expression that can only match at the start
// of the text (every one of its alternatives begins with "^"), still try every later
// position before they fail. The Markdown library tries a dozen such expressions at the
// start of every block, item and piece of text, each on all the rest of the text: a reply of
// 2,400 lines without a blank line took seconds to render, growing with the square of its
// length. A sticky twin tries the first position only, which for such an expression gives
// the same answer.

import { setext_rule } from "./setext_rule.js";

// The alternatives at the outermost level of an expression's source.
function outer_alternatives(source) {
  const alternatives = [];
  let depth = 0;
  let in_class = false;
  let start = 0;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === "\\") {
      i += 1;
    } else if (in_class) {
      in_class = c !== "]";
    } else if (c === "[") {
      in_class = true;
    } else if (c === "(") {
      depth += 1;
    } else if (c === ")") {
      depth -= 1;
    } else if (c === "|" && depth === 0) {
      alternatives.push(source.slice(start, i));
      start = i + 1;
    }
  }
  alternatives.push(source.slice(start));
  return alternatives;
}

export function matches_at_start_only(regex) {
  return (
    !regex.global &&
    !regex.multiline &&
    !regex.sticky &&
    outer_alternatives(regex.source).every((alternative) => alternative.startsWith("^"))
  );
}

// Splitting moves the position itself, so it goes to the expression the twin stands for.
class AtStart extends RegExp {
  exec(text) {
    this.lastIndex = 0;
    return super.exec(text);
  }

  [Symbol.split](text, limit) {
    return originals.get(this)[Symbol.split](text, limit);
  }
}

// Twins by flags and source: the library makes some expressions anew for every list item,
// and an expression's answers depend on nothing else. Bounded, as a text's indents are many.
const twins = new Map();
const MOST_TWINS = 512;
const originals = new WeakMap();

// The expression itself, or its sticky twin when it can only match at the start (the
// setext-heading expression's twin matches it a line at a time).
export function anchored(regex) {
  if (!(regex instanceof RegExp) || originals.has(regex)) {
    return regex;
  }
  const key = `${regex.flags}/${regex.source}`;
  let twin = twins.get(key);
  if (twin === undefined) {
    twin =
      setext_rule(regex) ??
      (matches_at_start_only(regex) ? new AtStart(regex.source, `${regex.flags}y`) : null);
    if (twins.size >= MOST_TWINS) {
      twins.clear();
    }
    twins.set(key, twin);
    if (twin !== null) {
      originals.set(twin, regex);
    }
  }
  return twin ?? regex;
}

// Replaces the expressions of a table of rules, and wraps the functions that make them.
export function anchor_rules(rules) {
  for (const [name, rule] of Object.entries(rules)) {
    if (typeof rule === "function") {
      rules[name] = (...args) => anchored(rule(...args));
    } else {
      rules[name] = anchored(rule);
    }
  }
}

// Puts a long rendered block into the page a bounded part at a time, its end first: the web
// view lays out a fresh element of 150 KB (a raw HTML block, a quote) whole in the frame it
// goes in, which held the window for over 100 ms; grown a part a step, each step lays out only
// what it added to what is there. Elements are copied without their children as they are
// reached and filled from their last child, so the page ends with the same tree as the block.

const text_length = (node) => node.textContent?.length ?? 0;

// Walked, not read from `childNodes`: a live list of thousands of children costs jsdom, where
// the tests run, a walk of it on every child moved out.
function children_of(node) {
  const children = [];
  for (let child = node.firstChild; child !== null; child = child.nextSibling) {
    children.push(child);
  }
  return children;
}

// A growth of `nodes` (a block's top-level nodes, not in the page) into `parent`, before
// `before`. `placed`: the top-level nodes put into the page so far, in order. `tree`, if
// given: the sanitizing tree (markdown/sanitizing.js) whose unsanitized nodes these are,
// sanitized a part at a time from the end as they are reached.
export function start_growth(nodes, parent, before, tree = null) {
  return {
    placed: [],
    total: nodes.reduce((sum, node) => sum + text_length(node), 0),
    grown: 0,
    tree,
    // The elements being filled, the outermost first: what is left of each one's children
    // (the first `unsanitized` of them not sanitized yet), where they go, and the node they
    // go before.
    open: [{ left: [...nodes], unsanitized: tree ? nodes.length : 0, into: parent, before, top: true }],
  };
}

function place(growth, level, node) {
  level.into.insertBefore(node, level.before);
  level.before = node;
  if (level.top) {
    growth.placed.unshift(node);
  }
}

// Grows it by about `characters` of text (at least one node, at most one part of the
// sanitizer); answers whether it is whole.
export function grow(growth, characters) {
  let moved = 0;
  let sanitized = false;
  while (growth.open.length > 0) {
    const level = growth.open.at(-1);
    const node = level.left.at(-1);
    if (node === undefined) {
      growth.open.pop();
      continue;
    }
    if (level.unsanitized >= level.left.length) {
      if (sanitized) {
        return false;
      }
      level.unsanitized = growth.tree.sanitize_end(level.left, level.unsanitized);
      sanitized = true;
      continue;
    }
    const length = text_length(node);
    // A container the sanitizer checked alone is filled with its children as they are
    // sanitized, whatever its length.
    const unsanitized = growth.tree?.children(node);
    if (unsanitized !== undefined || (length > characters && node.nodeType === 1 && node.firstChild !== null)) {
      // Too long to go in at once: its copy goes in empty and takes its children one by one.
      level.left.pop();
      const copy = node.cloneNode(false);
      place(growth, level, copy);
      growth.open.push({
        left: unsanitized ?? children_of(node),
        unsanitized: unsanitized?.length ?? 0,
        into: copy,
        before: null,
        top: false,
      });
      continue;
    }
    if (moved > 0 && moved + length > characters) {
      return false;
    }
    level.left.pop();
    place(growth, level, node);
    moved += length;
    growth.grown += length;
  }
  return true;
}

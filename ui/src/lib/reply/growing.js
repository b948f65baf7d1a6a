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
// `before`. `placed`: the top-level nodes put into the page so far, in order.
export function start_growth(nodes, parent, before) {
  return {
    placed: [],
    total: nodes.reduce((sum, node) => sum + text_length(node), 0),
    grown: 0,
    // The elements being filled, the outermost first: what is left of each one's children,
    // where they go, and the node they go before.
    open: [{ left: [...nodes], into: parent, before, top: true }],
  };
}

function place(growth, level, node) {
  level.into.insertBefore(node, level.before);
  level.before = node;
  if (level.top) {
    growth.placed.unshift(node);
  }
}

// Grows it by about `characters` of text (at least one node); answers whether it is whole.
export function grow(growth, characters) {
  let moved = 0;
  while (growth.open.length > 0) {
    const level = growth.open.at(-1);
    const node = level.left.at(-1);
    if (node === undefined) {
      growth.open.pop();
      continue;
    }
    const length = text_length(node);
    if (length > characters && node.nodeType === 1 && node.firstChild !== null) {
      // Too long to go in at once: its copy goes in empty and takes its children one by one.
      level.left.pop();
      const copy = node.cloneNode(false);
      place(growth, level, copy);
      growth.open.push({ left: children_of(node), into: copy, before: null, top: false });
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

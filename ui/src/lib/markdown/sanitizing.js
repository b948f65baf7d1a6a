// The sanitizer of rendered Markdown, whole or a part at a time from the end. One call over a
// long HTML block (150 KB, 6,000 elements) takes 50 to 80 ms in the web view, and its end
// could show only after it; in parts, each sanitizes a few hundred nodes of the parsed tree
// in place, from its end, as a block growing into the page from its end takes them
// (reply/growing.js). The parts give the tree the whole call gives.
import DOMPurify from "dompurify";

// Popovers and invoker commands would lift a reply's element into the window's top layer,
// above everything the message's own box confines.
const PURIFY = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style"],
  FORBID_ATTR: ["popover", "popovertarget", "popovertargetaction", "command", "commandfor"],
};
const IN_PLACE = { ...PURIFY, IN_PLACE: true };

export const sanitize = (html) => DOMPurify.sanitize(html, PURIFY);

// Elements and nodes of text, about, that one part sanitizes.
const PART_SIZE = 400;

// Plain containers the sanitizer keeps whatever their children are, and whose checks do not
// look at their children while they have element children: one of these too large for a part
// is checked on its own, its children taken out, and its children are sanitized after it in
// parts of their own, under a parent of the same namespace. Anything else (forms, templates,
// foreign content, elements of raw or escapable text) is sanitized whole.
const SPLIT = new Set([
  "article", "aside", "b", "blockquote", "dd", "details", "div", "dl", "dt", "em", "figure",
  "footer", "header", "i", "li", "main", "nav", "ol", "p", "section", "span", "strong",
  "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul",
]);
const HTML = "http://www.w3.org/1999/xhtml";

// Its elements, or 1 for a node of text: what it costs the sanitizer, about.
const size_of = (node) => (node.nodeType === 1 ? node.getElementsByTagName("*").length + 1 : 1);

// Puts `items` in place of `count` items of `list` from `start`, without spreading thousands
// of them as arguments.
function splice_in(list, start, count, items) {
  const after = list.slice(start + count);
  list.length = start;
  for (const item of items) {
    list.push(item);
  }
  for (const item of after) {
    list.push(item);
  }
}

const splittable = (node) =>
  node.nodeType === 1 &&
  node.namespaceURI === HTML &&
  SPLIT.has(node.localName) &&
  node.firstElementChild !== null;

// Sanitizes `nodes`, siblings taken out of the parsed tree, under a parent of their own
// namespace, and gives what is left of them.
function sanitized(nodes) {
  const holder = nodes[0].ownerDocument.createElement("div");
  holder.append(...nodes);
  try {
    DOMPurify.sanitize(holder, IN_PLACE);
  } catch {
    // Not known to happen; what it could not sanitize is left out.
    return [];
  }
  return taken_children(holder);
}

// The children of `element`, taken out. Walked, not read from `childNodes`: the sanitizer
// reads the `childNodes` of what it checks, and a live list of thousands of children costs
// jsdom, where the tests run, a walk of it on every change after.
function taken_children(element) {
  const children = [];
  for (let node = element.firstChild; node !== null; node = node.nextSibling) {
    children.push(node);
  }
  element.replaceChildren();
  return children;
}

// The tree the whole call would sanitize: the same parser and input, leading white space
// kept the same way.
function parsed_body(html) {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  const leading = /^[\r\n\t ]+/.exec(html);
  if (leading) {
    body.insertBefore(document.createTextNode(leading[0]), body.firstChild);
  }
  return body;
}

// `html` parsed, not sanitized, for a growth that takes its nodes from the end. `nodes`: the
// top-level nodes. `sanitize_end(left, unsanitized)` sanitizes the end of a list of siblings
// whose first `unsanitized` are not (all of them at first), in place, and answers how many
// are left unsanitized; a container too large for a part is checked alone, and then
// `children(node)` gives its children, none of them sanitized, to be grown into a copy of it.
export function sanitizing_tree(html, part_size = PART_SIZE) {
  const containers = new Map();
  return {
    nodes: taken_children(parsed_body(html)),
    children: (node) => containers.get(node),
    sanitize_end(left, unsanitized) {
      let start = unsanitized;
      let size = 0;
      while (start > 0) {
        const node = left[start - 1];
        const own = size_of(node);
        if (size + own > part_size && (start < unsanitized || splittable(node))) {
          break;
        }
        size += own;
        start -= 1;
      }
      if (start < unsanitized) {
        splice_in(left, start, unsanitized - start, sanitized(left.slice(start, unsanitized)));
        return start;
      }
      const node = left[start - 1];
      const children = taken_children(node);
      const [checked] = sanitized([node]);
      if (checked === node) {
        containers.set(node, children);
        return start - 1;
      }
      // Taken out (not known to happen to these): its children stand in its place, as the
      // sanitizer leaves the content of an element it takes out.
      splice_in(left, start - 1, 1, children);
      return start - 1 + children.length;
    },
  };
}

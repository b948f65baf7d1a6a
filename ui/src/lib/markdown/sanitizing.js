// The sanitizer of rendered Markdown, whole or a bounded part at a time. One call over a
// long HTML block (150 KB, 6,000 elements) takes 50 to 80 ms in the web view; in parts, each
// step sanitizes a few hundred nodes of the parsed tree in place, so that drawing can let the
// window draw between them. The parts end with the HTML the whole call gives.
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

export const PART_ELEMENTS = 400;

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

const elements_in = (node) => (node.nodeType === 1 ? node.getElementsByTagName("*").length + 1 : 0);

const splittable = (node) =>
  node.nodeType === 1 &&
  node.namespaceURI === HTML &&
  SPLIT.has(node.localName) &&
  node.firstElementChild !== null;

// Sanitizes `nodes`, siblings taken out of the parsed tree, and puts what is left of them at
// the end of `parent`, where they stood: a level's nodes are taken out all at once and put
// back in order, which moves no node through a long list of siblings.
function sanitize_into(parent, nodes) {
  const holder = parent.ownerDocument.createElement("div");
  holder.append(...nodes);
  DOMPurify.sanitize(holder, IN_PLACE);
  for (let node = holder.firstChild; node !== null; node = holder.firstChild) {
    parent.appendChild(node);
  }
}

// The children of `element`, taken out; walked, not read from `childNodes` (below).
function taken_children(element) {
  const children = [];
  for (let node = element.firstChild; node !== null; node = node.nextSibling) {
    children.push(node);
  }
  element.replaceChildren();
  return children;
}

// The parsed tree the whole call would sanitize: the same parser and input, leading white
// space kept the same way.
function parsed_body(html) {
  const body = new DOMParser().parseFromString(html, "text/html").body;
  const leading = /^[\r\n\t ]+/.exec(html);
  if (leading) {
    body.insertBefore(document.createTextNode(leading[0]), body.firstChild);
  }
  return body;
}

// `step()` runs the next part (the first one parses) and answers whether all is sanitized;
// `html()` runs what is left and gives the result. `part_elements`: elements, about, a part
// sanitizes.
export function sanitize_in_parts(html, part_elements = PART_ELEMENTS) {
  let body = null;
  // The levels being sanitized, the outermost first: each one's element, its children taken
  // out and how many of them are done.
  const open = [];
  let result = null;
  const whole = () => {
    result = sanitize(html);
    open.length = 0;
  };
  const part = () => {
    const level = open.at(-1);
    const group = [];
    let elements = 0;
    while (level.done < level.nodes.length) {
      const node = level.nodes[level.done];
      const size = elements_in(node);
      if (elements + size <= part_elements || (group.length === 0 && !splittable(node))) {
        group.push(node);
        elements += size;
        level.done += 1;
        continue;
      }
      if (group.length > 0) {
        break;
      }
      // Checked alone first, then its children in parts of their own, under a copy of it:
      // the sanitizer reads the `childNodes` of what it checks, and a live list of children
      // costs jsdom, where the tests run, a walk of it on every change after.
      const children = taken_children(node);
      sanitize_into(level.parent, [node]);
      if (node.parentNode !== level.parent) {
        throw new Error("a container was taken out");
      }
      const copy = node.cloneNode(false);
      level.parent.replaceChild(copy, node);
      level.done += 1;
      open.push({ parent: copy, nodes: children, done: 0 });
      return;
    }
    if (group.length > 0) {
      sanitize_into(level.parent, group);
    }
  };
  const step = () => {
    if (result !== null) {
      return true;
    }
    try {
      if (body === null) {
        if (!html.includes("<")) {
          whole();
          return true;
        }
        body = parsed_body(html);
        open.push({ parent: body, nodes: taken_children(body), done: 0 });
        return false;
      }
      while (open.length > 0 && open.at(-1).done >= open.at(-1).nodes.length) {
        open.pop();
      }
      if (open.length > 0) {
        part();
      }
      if (open.every((level) => level.done >= level.nodes.length)) {
        result = body.innerHTML;
      }
    } catch {
      // Anything unforeseen: the whole call, whose answer the parts must give anyway.
      whole();
    }
    return result !== null;
  };
  return {
    step,
    html() {
      while (!step()) {
        // Runs what is left.
      }
      return result;
    },
  };
}

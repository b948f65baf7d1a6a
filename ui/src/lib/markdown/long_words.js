// The web view lays a word of many thousand characters out slowly, and again for every line
// it wraps it onto: a reply of 200,000 ">" took seconds each time. A break opportunity (an
// empty <wbr>, which copies as nothing) every so often in such words keeps it drawn at once.

export const LONG_WORD = 200;
export const WORD_STEP = 100;

const HAS_LONG_WORD = new RegExp(`[^\\s<>]{${LONG_WORD},}`);
const LONG_RUN = new RegExp(`\\S{${LONG_WORD},}`, "g");

// The cuts of one text, none inside a character of two code units.
function cuts_of(text) {
  const cuts = [];
  for (const run of text.matchAll(LONG_RUN)) {
    for (let at = run.index + WORD_STEP; at < run.index + run[0].length; at += WORD_STEP) {
      const code = text.charCodeAt(at - 1);
      cuts.push(code >= 0xd800 && code <= 0xdbff ? at + 1 : at);
    }
  }
  return cuts;
}

function break_text(node) {
  const cuts = cuts_of(node.data);
  if (cuts.length === 0) {
    return;
  }
  const document = node.ownerDocument;
  const parts = [];
  let from = 0;
  for (const at of cuts) {
    parts.push(document.createTextNode(node.data.slice(from, at)), document.createElement("wbr"));
    from = at;
  }
  parts.push(document.createTextNode(node.data.slice(from)));
  node.replaceWith(...parts);
}

// The HTML with break opportunities in its long words; attributes are left alone. The HTML
// is parsed inert (in a template), so it may be unsanitized yet.
export function with_break_opportunities(html) {
  if (!HAS_LONG_WORD.test(html)) {
    return html;
  }
  const template = document.createElement("template");
  template.innerHTML = html;
  const walker = document.createTreeWalker(template.content, NodeFilter.SHOW_TEXT);
  const texts = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    texts.push(node);
  }
  texts.forEach(break_text);
  return template.innerHTML;
}

/*
 * Answers the layout code's questions about a Gumbo tree: which elements count as blocks, lists or
 * headings, which are left out, and what text lies under a node. The tag tests are plain switches
 * without state, and has_margin feeds is_block so that the two cannot disagree. children_of and
 * child_at hide Gumbo's node union and untyped vectors, and collect_text walks the tree with them.
 */
#include "text/html_elements.h"

#include <vector>

#include "text/html_lines.h"

namespace quenbrix::text::html_layout {

// The view points into the parse tree and is valid only as long as the tree is. A missing
// attribute and an empty one both give an empty view, so is_hidden asks Gumbo directly for
// "hidden", which is usually written without a value.
std::string_view attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
  return found == nullptr ? std::string_view() : std::string_view(found->value);
}

bool is_hidden(const GumboElement& element) {
  if (gumbo_get_attribute(&element.attributes, "hidden") != nullptr) {
    return true;
  }
  // Dropping the spaces and lowering the case lets one search find "Display : None" as
  // "display:none".
  std::string style;
  for (const char c : attribute(element, "style")) {
    if (!is_collapsible_space(c)) {
      style += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
  }
  return style.find("display:none") != std::string::npos ||
         style.find("visibility:hidden") != std::string::npos;
}

bool is_skipped(GumboTag tag) {
  switch (tag) {
  case GUMBO_TAG_HEAD:
  case GUMBO_TAG_SCRIPT:
  case GUMBO_TAG_STYLE:
  case GUMBO_TAG_NOSCRIPT:
  case GUMBO_TAG_TEMPLATE:
  case GUMBO_TAG_SVG:
  case GUMBO_TAG_MATH:
  case GUMBO_TAG_IFRAME:
  case GUMBO_TAG_OBJECT:
  case GUMBO_TAG_EMBED:
  case GUMBO_TAG_CANVAS:
  case GUMBO_TAG_AUDIO:
  case GUMBO_TAG_VIDEO:
  case GUMBO_TAG_SELECT:
  case GUMBO_TAG_DATALIST:
  case GUMBO_TAG_INPUT:
  case GUMBO_TAG_TEXTAREA:
  case GUMBO_TAG_MAP:
    return true;
  default:
    return false;
  }
}

bool has_margin(GumboTag tag) {
  switch (tag) {
  case GUMBO_TAG_P:
  case GUMBO_TAG_H1:
  case GUMBO_TAG_H2:
  case GUMBO_TAG_H3:
  case GUMBO_TAG_H4:
  case GUMBO_TAG_H5:
  case GUMBO_TAG_H6:
  case GUMBO_TAG_UL:
  case GUMBO_TAG_OL:
  case GUMBO_TAG_MENU:
  case GUMBO_TAG_DIR:
  case GUMBO_TAG_DL:
  case GUMBO_TAG_BLOCKQUOTE:
  case GUMBO_TAG_PRE:
  case GUMBO_TAG_LISTING:
  case GUMBO_TAG_XMP:
  case GUMBO_TAG_TABLE:
  case GUMBO_TAG_HR:
  case GUMBO_TAG_FIGURE:
  case GUMBO_TAG_ADDRESS:
  case GUMBO_TAG_FIELDSET:
  case GUMBO_TAG_DETAILS:
    return true;
  default:
    return false;
  }
}

bool is_block(GumboTag tag) {
  if (has_margin(tag)) {
    return true;
  }
  switch (tag) {
  case GUMBO_TAG_HTML:
  case GUMBO_TAG_BODY:
  case GUMBO_TAG_DIV:
  case GUMBO_TAG_ARTICLE:
  case GUMBO_TAG_ASIDE:
  case GUMBO_TAG_SECTION:
  case GUMBO_TAG_NAV:
  case GUMBO_TAG_HEADER:
  case GUMBO_TAG_FOOTER:
  case GUMBO_TAG_MAIN:
  case GUMBO_TAG_HGROUP:
  case GUMBO_TAG_FIGCAPTION:
  case GUMBO_TAG_FORM:
  case GUMBO_TAG_LEGEND:
  case GUMBO_TAG_SUMMARY:
  case GUMBO_TAG_CENTER:
  case GUMBO_TAG_LI:
  case GUMBO_TAG_DT:
  case GUMBO_TAG_DD:
  case GUMBO_TAG_CAPTION:
  case GUMBO_TAG_TR:
  case GUMBO_TAG_TD:
  case GUMBO_TAG_TH:
  case GUMBO_TAG_THEAD:
  case GUMBO_TAG_TBODY:
  case GUMBO_TAG_TFOOT:
  case GUMBO_TAG_NOFRAMES:
    return true;
  default:
    return false;
  }
}

bool is_list(GumboTag tag) {
  return tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_MENU ||
         tag == GUMBO_TAG_DIR;
}

int heading_level(GumboTag tag) {
  switch (tag) {
  case GUMBO_TAG_H1:
    return 1;
  case GUMBO_TAG_H2:
    return 2;
  case GUMBO_TAG_H3:
    return 3;
  case GUMBO_TAG_H4:
    return 4;
  case GUMBO_TAG_H5:
    return 5;
  case GUMBO_TAG_H6:
    return 6;
  default:
    return 0;
  }
}

// Returns null for nodes that cannot have children, such as text and comments. Callers that have
// not checked the node type must test for it.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
    return &node->v.element.children;
  }
  if (node->type == GUMBO_NODE_DOCUMENT) {
    return &node->v.document.children;
  }
  return nullptr;
}

// Gumbo keeps children as void pointers and nothing is checked here: i must be below
// children->length.
const GumboNode* child_at(const GumboVector* children, unsigned int i) {
  return static_cast<const GumboNode*>(children->data[i]);
}

bool is_element(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

void collect_text(const GumboNode* root, std::string& out) {
  // An explicit stack keeps deep pages from using up the call stack. For a paragraph holding "a",
  // a bold "b", a line break and "c" the result is " a b\nc".
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
      continue;
    }
    // The root is tested like any other node, so a skipped root gives no text. Past this point the
    // node is an element, and children_of cannot return null.
    if (node->type != GUMBO_NODE_ELEMENT || is_skipped(node->v.element.tag)) {
      continue;
    }
    if (node->v.element.tag == GUMBO_TAG_BR) {
      out += '\n';
      continue;
    }
    out += ' ';
    const GumboVector* children = children_of(node);
    // Pushed last to first, so that the first child is popped next and the text comes out in page
    // order.
    for (unsigned int i = children->length; i > 0; --i) {
      stack.push_back(child_at(children, i - 1));
    }
  }
}

} // namespace quenbrix::text::html_layout

/*
 * Walks the content of a block, gathering words in the context's InlineText and moving them to its
 * Flow as a wrapped paragraph whenever a block child begins. visit sorts the nodes: text is
 * collected, links go to visit_link, and blocks are rendered separately after a flush. Links are
 * rewritten in place when they close or are interrupted, and their numbers come from a list that
 * belongs to the Renderer, so they run on across contexts.
 */
#include "text/html_elements.h"
#include "text/html_renderer.h"
#include "text/unicode_text.h"

namespace quenbrix::text::html_layout {

void Renderer::flush(Context& context) {
  // A block inside a link ends the link's text so far: that part is marked as the link, and
  // the text after the block, if any, is marked again as the same link.
  for (auto link = context.links.rbegin(); link != context.links.rend(); ++link) {
    // Innermost first: marking a link rewrites the text from its start on, which would shift the
    // start of any link inside it.
    mark_link(context, *link);
  }
  // The collected text is taken below, so what follows in a link still open begins at offset 0.
  for (OpenLink& link : context.links) {
    link.start = 0;
  }
  if (context.text.empty()) {
    context.text.take();
    return;
  }
  context.flow.add(wrap(context.text.take(), context.width, break_long_words_ > 0), false);
}

void Renderer::visit_children(const GumboNode* node, Context& context) {
  const GumboVector* children = children_of(node);
  if (children == nullptr) {
    return;
  }
  for (unsigned int i = 0; i < children->length; ++i) {
    visit(child_at(children, i), context);
  }
}

void Renderer::visit(const GumboNode* node, Context& context) {
  switch (node->type) {
  case GUMBO_NODE_TEXT:
  case GUMBO_NODE_WHITESPACE:
  case GUMBO_NODE_CDATA:
    context.text.add_text(node->v.text.text);
    return;
  case GUMBO_NODE_ELEMENT:
    break;
  default:
    return;
  }
  const GumboElement& element = node->v.element;
  const GumboTag tag = element.tag;
  if (is_skipped(tag) || is_hidden(element)) {
    return;
  }
  if (tag == GUMBO_TAG_BR) {
    context.text.add_break();
    return;
  }
  if (tag == GUMBO_TAG_IMG) {
    const std::string alt = trim(attribute(element, "alt"));
    if (!alt.empty()) {
      // Inside a numbered link the alt text stays bare, because mark_link adds the brackets:
      // "[logo][1]" rather than "[[logo]][1]".
      context.text.add_text(links_open_ > 0 ? alt : "[" + alt + "]");
    }
    return;
  }
  if (tag == GUMBO_TAG_A) {
    visit_link(node, context);
    return;
  }
  if (!is_block(tag)) {
    visit_children(node, context);
    return;
  }
  flush(context);
  // While list_depth_ is above 0 a list asks for no blank line around it.
  const bool margin = has_margin(tag) && !(is_list(tag) && list_depth_ > 0);
  context.flow.add(render_block(node, context.width), margin);
}

void Renderer::visit_link(const GumboNode* node, Context& context) {
  const std::string_view href = attribute(node->v.element, "href");
  std::optional<std::string> target;
  if (!href.empty() && options_.link_target && !href.starts_with('#')) {
    target = options_.link_target(href);
  }
  if (!target) {
    visit_children(node, context);
    return;
  }
  // The waiting space is written before the start is recorded, so it stays outside the brackets:
  // "see [docs][1]".
  context.text.flush_space();
  context.links.push_back({context.text.size(), std::move(*target), std::string(href)});
  ++links_open_;
  visit_children(node, context);
  --links_open_;
  // Nested links have popped their own entries by now, so back() is this link. Its start is read
  // from the entry because a flush may have reset it to 0.
  mark_link(context, context.links.back());
  context.links.pop_back();
}

// Replaces the link's text collected so far with "[text][n]", n the number of its target in
// the list under the page; text that would read badly that way stays as it is.
void Renderer::mark_link(Context& context, const OpenLink& link) {
  // Remembered here because append_raw clears the pending space; it is set again at the end so
  // that the next word stays apart.
  const bool trailing_space = context.text.pending_space();
  bool space_before = false;
  std::string label = context.text.take_from(link.start, space_before);
  while (label.ends_with(' ')) {
    label.pop_back();
  }
  if (space_before) {
    context.text.set_pending_space();
    context.text.flush_space();
  }
  // An empty label, one with a line break, or one that merely repeats the address is put back
  // unchanged and uses up no number.
  if (label.empty() || label.find('\n') != std::string::npos || label == link.target ||
      label == link.href) {
    context.text.append_raw(label);
  } else {
    context.text.append_raw("[" + label + "][" + std::to_string(target_number(link.target)) + "]");
  }
  if (trailing_space) {
    context.text.set_pending_space();
  }
}

std::size_t Renderer::target_number(const std::string& target) {
  const auto found = target_numbers_.find(target);
  if (found != target_numbers_.end()) {
    return found->second;
  }
  targets_.push_back(target);
  // Taken after the push, so numbers start at 1; a repeated target gets its first number again.
  target_numbers_[target] = targets_.size();
  return targets_.size();
}

} // namespace quenbrix::text::html_layout

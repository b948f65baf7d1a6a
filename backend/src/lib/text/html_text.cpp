/*
 * Turns untrimmed HTML bytes into laid-out plain text in two stages: render_html_text decodes,
 * limits nesting and parses, then Renderer walks the Gumbo tree. Each element is laid out on its
 * own into lines for a given width, and its parent layout adds markers or indents in front, so the
 * width shrinks on the way down and prefixes pile up on the way back. The counters depth_ and
 * list_depth_ are shared by the whole walk and must be restored by whoever raises them. Link
 * targets sit in targets_ and are printed after the body.
 */
#include "text/html_text.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>

#include "text/html_elements.h"
#include "text/html_nesting.h"
#include "text/html_renderer.h"
#include "text/unicode_text.h"

namespace quenbrix::text {

namespace html_layout {

std::string Renderer::render(const GumboNode* root) {
  Lines lines = render_flow(root, std::max(options_.width, kMinWidth));
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  // Printed after the walk, because the list belongs below the text. Numbers are the index plus
  // one, so targets_[0] prints as "[1]: ".
  if (!targets_.empty()) {
    out += '\n';
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      out += "[" + std::to_string(i + 1) + "]: " + targets_[i] + "\n";
    }
  }
  return out;
}

Lines Renderer::render_flow(const GumboNode* node, std::size_t width) {
  Flow flow;
  InlineText text;
  Context context{flow, text, width};
  visit_children(node, context);
  // Words after the last block child are still pending in text; without this flush they would be
  // missing from the result.
  flush(context);
  return flow.take();
}

Lines Renderer::render_block(const GumboNode* node, std::size_t width) {
  if (++depth_ > kMaxNesting) {
    // Deeper than any sensible page: only the words.
    --depth_;
    // depth_ is put back before this early exit too, so siblings of an overly deep node are still
    // laid out normally.
    std::string words;
    collect_text(node, words);
    InlineText text;
    text.add_text(words);
    return wrap(text.take(), width, true);
  }
  Lines lines = render_element(node, width);
  --depth_;
  return lines;
}

Lines Renderer::render_element(const GumboNode* node, std::size_t width) {
  const GumboTag tag = node->v.element.tag;
  if (const int level = heading_level(tag); level > 0) {
    // A level 2 heading gets the marker "## ", so its text is laid out 3 columns narrower and
    // wrapped lines are indented by 3 spaces to line up.
    const std::string marker = repeat("#", static_cast<std::size_t>(level)) + " ";
    return prefixed(render_flow(node, narrower(width, marker.size())), marker,
                    repeat(" ", marker.size()));
  }
  if (is_list(tag)) {
    return render_list(node, width);
  }
  switch (tag) {
  // Visible items directly inside a list are handled by render_list; this case gives a plain
  // bullet to an li that arrives here by another way.
  case GUMBO_TAG_LI:
    return prefixed(render_flow(node, narrower(width, 2)), "* ", "  ");
  case GUMBO_TAG_DD:
    return prefixed(render_flow(node, narrower(width, 4)), "    ", "    ");
  case GUMBO_TAG_BLOCKQUOTE:
    return prefixed(render_flow(node, narrower(width, 2)), "> ", "> ");
  case GUMBO_TAG_PRE:
  case GUMBO_TAG_LISTING:
  case GUMBO_TAG_XMP:
    return render_pre(node);
  case GUMBO_TAG_HR:
    return {"---"};
  case GUMBO_TAG_TABLE:
    return render_table(node, width);
  default:
    return render_flow(node, width);
  }
}

std::size_t Renderer::narrower(std::size_t width, std::size_t by) {
  // Adding on the right side avoids the unsigned wrap that width - by would give when by is
  // larger. The floor means deeply nested blocks can end up wider than the requested line once
  // their prefixes are added.
  return width > by + kMinWidth ? width - by : kMinWidth;
}

Lines Renderer::render_list(const GumboNode* node, std::size_t width) {
  const bool ordered = node->v.element.tag == GUMBO_TAG_OL;
  long number = 1;
  if (ordered) {
    const std::string start(attribute(node->v.element, "start"));
    char* end = nullptr;
    const long value = std::strtol(start.c_str(), &end, 10);
    // The whole attribute must be a number: "5" starts at 5, while "5a" leaves the count at 1. The
    // empty test is needed because strtol on an empty string also leaves end at the terminator.
    if (!start.empty() && end != nullptr && *end == '\0') {
      number = value;
    }
  }
  ++list_depth_;
  Flow flow;
  InlineText loose;
  Context context{flow, loose, width};
  const GumboVector* children = children_of(node);
  for (unsigned int i = 0; i < children->length; ++i) {
    const GumboNode* child = child_at(children, i);
    // Anything but a visible li goes through the ordinary visit and takes no number. Its pending
    // inline text is flushed before the next item, which keeps document order.
    if (!is_element(child, GUMBO_TAG_LI) || is_hidden(child->v.element)) {
      visit(child, context);
      continue;
    }
    flush(context);
    std::string marker = "* ";
    if (ordered) {
      const std::string value(attribute(child->v.element, "value"));
      char* end = nullptr;
      const long given = std::strtol(value.c_str(), &end, 10);
      // A valid value restarts the count from here: after value="7" the next item without one is
      // 8.
      if (!value.empty() && end != nullptr && *end == '\0') {
        number = given;
      }
      marker = std::to_string(number) + ". ";
      ++number;
    }
    // render_flow is called directly, past the depth count in render_block, so the level is
    // counted by hand.
    ++depth_;
    Lines item = render_flow(child, narrower(width, marker.size()));
    --depth_;
    // An empty item still needs one line to carry its marker; its number has already been used.
    if (item.empty()) {
      item.emplace_back();
    }
    flow.add(prefixed(std::move(item), marker, repeat(" ", marker.size())), false);
  }
  flush(context);
  --list_depth_;
  return flow.take();
}

Lines Renderer::render_pre(const GumboNode* node) {
  std::string raw;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    if (current->type == GUMBO_NODE_TEXT || current->type == GUMBO_NODE_WHITESPACE ||
        current->type == GUMBO_NODE_CDATA) {
      raw += current->v.text.text;
    } else if (is_element(current, GUMBO_TAG_BR)) {
      raw += '\n';
    } else if (current->type == GUMBO_NODE_ELEMENT && !is_skipped(current->v.element.tag)) {
      const GumboVector* children = children_of(current);
      // Pushed last to first, so the stack hands back the first child next and the text comes out
      // in document order without recursion.
      for (unsigned int i = children->length; i > 0; --i) {
        stack.push_back(child_at(children, i - 1));
      }
    }
  }
  Lines lines;
  std::string line;
  std::size_t column = 0;
  std::size_t offset = 0;
  while (offset < raw.size()) {
    const std::size_t start = offset;
    const char32_t c = next_code_point(raw, offset);
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      column = 0;
    } else if (c == '\t') {
      // Fills up to the next multiple of 8 columns: at column 3 a tab adds 5 spaces, at column 8
      // it adds 8.
      const std::size_t spaces = 8 - column % 8;
      line.append(spaces, ' ');
      column += spaces;
    } else if (c != '\r') {
      line.append(raw, start, offset - start);
      column += code_point_width(c);
    }
  }
  // Text after the last line break has not been stored yet. Blank lines are then dropped at both
  // ends only; those inside stay.
  lines.push_back(std::move(line));
  while (!lines.empty() && trim_view(lines.back()).empty()) {
    lines.pop_back();
  }
  while (!lines.empty() && trim_view(lines.front()).empty()) {
    lines.erase(lines.begin());
  }
  return lines;
}

} // namespace html_layout

namespace {

// Gumbo frees the tree through the allocator functions in the options, so the deleter keeps a copy
// of those used for parsing.
struct GumboDeleter {
  GumboOptions options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&options, output); }
};

} // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    width += html_layout::code_point_width(next_code_point(text, offset));
  }
  return width;
}

Result<std::string> render_html_text(std::string_view html, const HtmlTextOptions& options) {
  // Must outlive output, since Gumbo nodes keep pointers into the source buffer. The nesting limit
  // is the one render_block applies.
  const std::string source = limit_html_nesting(decode_utf8_lossy(html), html_layout::kMaxNesting);
  GumboOptions parse_options = kGumboDefaultOptions;
  // Recording errors copies the open elements each time, which costs memory with the
  // square of the nesting; nothing here reads them.
  parse_options.max_errors = 0;
  std::unique_ptr<GumboOutput, GumboDeleter> output(
      gumbo_parse_with_options(&parse_options, source.data(), source.size()),
      GumboDeleter{parse_options});
  if (!output || output->document == nullptr) {
    return fail("the page's HTML could not be parsed");
  }
  html_layout::Renderer renderer(options);
  return renderer.render(output->document);
}

} // namespace quenbrix::text

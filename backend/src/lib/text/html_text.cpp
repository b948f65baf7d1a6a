#include "text/html_text.h"

#include <gumbo.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "text/html_nesting.h"
#include "text/unicode_text.h"

namespace quenbrix::text {

namespace {

constexpr std::size_t kMaxNesting = 400;
// Narrowest column that text is wrapped to, however deep the indentation.
constexpr std::size_t kMinWidth = 20;
constexpr std::size_t kTableSeparatorWidth = 3;

std::size_t code_point_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
    return 0;
  }
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  const auto east_asian = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) ? 2 : 1;
}

bool is_collapsible_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

constexpr std::string_view kNoBreakSpace = "\u00A0";

std::string with_plain_spaces(std::string line) {
  std::size_t at = 0;
  while ((at = line.find(kNoBreakSpace, at)) != std::string::npos) {
    line.replace(at, kNoBreakSpace.size(), " ");
    at += 1;
  }
  return line;
}

bool has_wide_text(std::string_view word) {
  std::size_t offset = 0;
  while (offset < word.size()) {
    if (code_point_width(next_code_point(word, offset)) == 2) {
      return true;
    }
  }
  return false;
}

// Pieces of at most `width` columns; zero-width marks stay with the character before them.
std::vector<std::string> split_word(std::string_view word, std::size_t width) {
  std::vector<std::string> pieces(1);
  std::size_t used = 0;
  std::size_t offset = 0;
  while (offset < word.size()) {
    const std::size_t start = offset;
    const std::size_t w = code_point_width(next_code_point(word, offset));
    if (w > 0 && used + w > width && used > 0) {
      pieces.emplace_back();
      used = 0;
    }
    pieces.back().append(word.substr(start, offset - start));
    used += w;
  }
  return pieces;
}

// Inline text with its spaces collapsed: " " where a line may break, "\n" for a forced
// break, U+00A0 inside words.
std::vector<std::string> wrap(std::string_view text, std::size_t width, bool break_long_words) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view segment = text.substr(start, end - start);
    std::string line;
    std::size_t used = 0;
    std::size_t at = 0;
    bool any = false;
    // Puts one word on the line, starting a new line when it would run past the width.
    const auto place = [&](std::string_view piece, std::size_t piece_width) {
      if (used > 0 && used + 1 + piece_width > width) {
        lines.push_back(with_plain_spaces(std::move(line)));
        line.clear();
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line.append(piece);
      used += piece_width;
    };
    while (at <= segment.size()) {
      const std::size_t space = std::min(segment.find(' ', at), segment.size());
      const std::string_view word = segment.substr(at, space - at);
      at = space + 1;
      if (word.empty()) {
        if (space >= segment.size()) {
          break;
        }
        continue;
      }
      any = true;
      const std::size_t w = display_width(word);
      if (w > width && (break_long_words || has_wide_text(word))) {
        for (const auto& piece : split_word(word, width)) {
          place(piece, display_width(piece));
        }
        continue;
      }
      place(word, w);
    }
    if (any || end < text.size()) {
      lines.push_back(with_plain_spaces(std::move(line)));
    }
    if (end >= text.size()) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

using Lines = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(piece);
  }
  return out;
}

// Adds `first` before the first line and `rest` before every other one.
Lines prefixed(Lines lines, std::string_view first, std::string_view rest) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view prefix = i == 0 ? first : rest;
    if (lines[i].empty()) {
      lines[i] = trim_end(prefix);
    } else {
      lines[i].insert(0, prefix);
    }
  }
  return lines;
}

std::string_view attribute(const GumboElement& element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
  return found == nullptr ? std::string_view() : std::string_view(found->value);
}

bool is_hidden(const GumboElement& element) {
  if (gumbo_get_attribute(&element.attributes, "hidden") != nullptr) {
    return true;
  }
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

// Blocks that stand apart from their neighbours by a blank line.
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

const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
    return &node->v.element.children;
  }
  if (node->type == GUMBO_NODE_DOCUMENT) {
    return &node->v.document.children;
  }
  return nullptr;
}

const GumboNode* child_at(const GumboVector* children, unsigned int i) {
  return static_cast<const GumboNode*>(children->data[i]);
}

bool is_element(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

// Collapsed inline text of one paragraph under construction.
class InlineText {
public:
  void add_text(std::string_view text) {
    for (const char c : text) {
      if (is_collapsible_space(c)) {
        pending_space_ = !text_.empty() && text_.back() != '\n';
      } else {
        if (pending_space_) {
          text_ += ' ';
          pending_space_ = false;
        }
        text_ += c;
      }
    }
  }
  void add_break() {
    text_ += '\n';
    pending_space_ = false;
  }
  // Text from `start` on, without the spaces around it, and the text cut back to `start`.
  std::string take_from(std::size_t start, bool& space_before) {
    std::string piece = text_.substr(start);
    text_.resize(start);
    space_before = piece.starts_with(' ');
    const auto first = piece.find_first_not_of(' ');
    piece = first == std::string::npos ? std::string() : piece.substr(first);
    return piece;
  }
  void append_raw(std::string_view text) {
    text_.append(text);
    pending_space_ = false;
  }
  // Writes a space that is still pending.
  void flush_space() {
    if (pending_space_) {
      text_ += ' ';
      pending_space_ = false;
    }
  }
  void set_pending_space() { pending_space_ = !text_.empty() && text_.back() != '\n'; }
  bool pending_space() const { return pending_space_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.find_first_not_of(" \n") == std::string::npos; }
  std::string take() {
    std::string out;
    out.swap(text_);
    pending_space_ = false;
    return out;
  }

private:
  std::string text_;
  bool pending_space_ = false;
};

// Blocks stacked one below the other.
class Flow {
public:
  void add(Lines lines, bool margin) {
    if (lines.empty()) {
      return;
    }
    if (!lines_.empty() && (margin || last_margin_)) {
      lines_.emplace_back();
    }
    for (auto& line : lines) {
      lines_.push_back(std::move(line));
    }
    last_margin_ = margin;
  }
  Lines take() { return std::move(lines_); }

private:
  Lines lines_;
  bool last_margin_ = false;
};

class Renderer {
public:
  explicit Renderer(const HtmlTextOptions& options) : options_(options) {}

  std::string render(const GumboNode* root) {
    Lines lines = render_flow(root, std::max(options_.width, kMinWidth));
    std::string out;
    for (const auto& line : lines) {
      out += line;
      out += '\n';
    }
    if (!targets_.empty()) {
      out += '\n';
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        out += "[" + std::to_string(i + 1) + "]: " + targets_[i] + "\n";
      }
    }
    return out;
  }

private:
  // A link whose text is being collected in a context's inline text.
  struct OpenLink {
    std::size_t start; // where its text begins
    std::string target;
    std::string href;
  };

  struct Context {
    Flow& flow;
    InlineText& text;
    std::size_t width;
    // The links around the text being collected, innermost last.
    std::vector<OpenLink> links = {};
  };

  Lines render_flow(const GumboNode* node, std::size_t width) {
    Flow flow;
    InlineText text;
    Context context{flow, text, width};
    visit_children(node, context);
    flush(context);
    return flow.take();
  }

  void flush(Context& context) {
    // A block inside a link ends the link's text so far: that part is marked as the link, and
    // the text after the block, if any, is marked again as the same link.
    for (auto link = context.links.rbegin(); link != context.links.rend(); ++link) {
      mark_link(context, *link);
    }
    for (OpenLink& link : context.links) {
      link.start = 0;
    }
    if (context.text.empty()) {
      context.text.take();
      return;
    }
    context.flow.add(wrap(context.text.take(), context.width, break_long_words_ > 0), false);
  }

  void visit_children(const GumboNode* node, Context& context) {
    const GumboVector* children = children_of(node);
    if (children == nullptr) {
      return;
    }
    for (unsigned int i = 0; i < children->length; ++i) {
      visit(child_at(children, i), context);
    }
  }

  void visit(const GumboNode* node, Context& context) {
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
    const bool margin = has_margin(tag) && !(is_list(tag) && list_depth_ > 0);
    context.flow.add(render_block(node, context.width), margin);
  }

  void visit_link(const GumboNode* node, Context& context) {
    const std::string_view href = attribute(node->v.element, "href");
    std::optional<std::string> target;
    if (!href.empty() && options_.link_target && !href.starts_with('#')) {
      target = options_.link_target(href);
    }
    if (!target) {
      visit_children(node, context);
      return;
    }
    context.text.flush_space();
    context.links.push_back({context.text.size(), std::move(*target), std::string(href)});
    ++links_open_;
    visit_children(node, context);
    --links_open_;
    mark_link(context, context.links.back());
    context.links.pop_back();
  }

  // Replaces the link's text collected so far with "[text][n]", n the number of its target in
  // the list under the page; text that would read badly that way stays as it is.
  void mark_link(Context& context, const OpenLink& link) {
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
    if (label.empty() || label.find('\n') != std::string::npos || label == link.target ||
        label == link.href) {
      context.text.append_raw(label);
    } else {
      context.text.append_raw("[" + label + "][" + std::to_string(target_number(link.target)) +
                              "]");
    }
    if (trailing_space) {
      context.text.set_pending_space();
    }
  }

  std::size_t target_number(const std::string& target) {
    const auto found = target_numbers_.find(target);
    if (found != target_numbers_.end()) {
      return found->second;
    }
    targets_.push_back(target);
    target_numbers_[target] = targets_.size();
    return targets_.size();
  }

  Lines render_block(const GumboNode* node, std::size_t width) {
    if (++depth_ > kMaxNesting) {
      // Deeper than any sensible page: only the words.
      --depth_;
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

  Lines render_element(const GumboNode* node, std::size_t width) {
    const GumboTag tag = node->v.element.tag;
    if (const int level = heading_level(tag); level > 0) {
      const std::string marker = repeat("#", static_cast<std::size_t>(level)) + " ";
      return prefixed(render_flow(node, narrower(width, marker.size())), marker,
                      repeat(" ", marker.size()));
    }
    if (is_list(tag)) {
      return render_list(node, width);
    }
    switch (tag) {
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

  static std::size_t narrower(std::size_t width, std::size_t by) {
    return width > by + kMinWidth ? width - by : kMinWidth;
  }

  Lines render_list(const GumboNode* node, std::size_t width) {
    const bool ordered = node->v.element.tag == GUMBO_TAG_OL;
    long number = 1;
    if (ordered) {
      const std::string start(attribute(node->v.element, "start"));
      char* end = nullptr;
      const long value = std::strtol(start.c_str(), &end, 10);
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
        if (!value.empty() && end != nullptr && *end == '\0') {
          number = given;
        }
        marker = std::to_string(number) + ". ";
        ++number;
      }
      ++depth_;
      Lines item = render_flow(child, narrower(width, marker.size()));
      --depth_;
      if (item.empty()) {
        item.emplace_back();
      }
      flow.add(prefixed(std::move(item), marker, repeat(" ", marker.size())), false);
    }
    flush(context);
    --list_depth_;
    return flow.take();
  }

  static void collect_text(const GumboNode* root, std::string& out) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
      const GumboNode* node = stack.back();
      stack.pop_back();
      if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
          node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
        continue;
      }
      if (node->type != GUMBO_NODE_ELEMENT || is_skipped(node->v.element.tag)) {
        continue;
      }
      if (node->v.element.tag == GUMBO_TAG_BR) {
        out += '\n';
        continue;
      }
      out += ' ';
      const GumboVector* children = children_of(node);
      for (unsigned int i = children->length; i > 0; --i) {
        stack.push_back(child_at(children, i - 1));
      }
    }
  }

  static Lines render_pre(const GumboNode* node) {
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
        const std::size_t spaces = 8 - column % 8;
        line.append(spaces, ' ');
        column += spaces;
      } else if (c != '\r') {
        line.append(raw, start, offset - start);
        column += code_point_width(c);
      }
    }
    lines.push_back(std::move(line));
    while (!lines.empty() && trim_view(lines.back()).empty()) {
      lines.pop_back();
    }
    while (!lines.empty() && trim_view(lines.front()).empty()) {
      lines.erase(lines.begin());
    }
    return lines;
  }

  struct Cell {
    const GumboNode* node;
    std::size_t column;
    std::size_t span;
    bool header;
    std::size_t natural = 0;
    std::size_t longest_word = 0;
  };

  // Widths the cell's text would take on one line, and its longest word.
  static void measure(Cell& cell) {
    std::string text;
    collect_text(cell.node, text);
    std::size_t line = 0;
    std::size_t word = 0;
    bool space = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
      const char32_t c = next_code_point(text, offset);
      if (c == '\n') {
        cell.natural = std::max(cell.natural, line);
        line = 0;
        word = 0;
        space = false;
      } else if (c < 0x80 && is_collapsible_space(static_cast<char>(c))) {
        space = line > 0;
        word = 0;
      } else {
        if (space) {
          ++line;
          space = false;
        }
        const std::size_t w = code_point_width(c);
        line += w;
        word += w;
        cell.longest_word = std::max(cell.longest_word, word);
      }
    }
    cell.natural = std::max(cell.natural, line);
  }

  static void collect_rows(const GumboNode* node, std::vector<const GumboNode*>& rows) {
    const GumboVector* children = children_of(node);
    for (unsigned int i = 0; i < children->length; ++i) {
      const GumboNode* child = child_at(children, i);
      if (child->type != GUMBO_NODE_ELEMENT || is_hidden(child->v.element)) {
        continue;
      }
      const GumboTag tag = child->v.element.tag;
      if (tag == GUMBO_TAG_TR) {
        rows.push_back(child);
      } else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        collect_rows(child, rows);
      }
    }
  }

  Lines render_table(const GumboNode* table, std::size_t width) {
    Flow flow;
    const GumboVector* children = children_of(table);
    for (unsigned int i = 0; i < children->length; ++i) {
      if (is_element(child_at(children, i), GUMBO_TAG_CAPTION)) {
        flow.add(render_flow(child_at(children, i), width), false);
      }
    }
    std::vector<const GumboNode*> row_nodes;
    collect_rows(table, row_nodes);
    std::vector<std::vector<Cell>> rows;
    std::size_t columns = 0;
    bool single_cells = true;
    for (const GumboNode* row : row_nodes) {
      std::vector<Cell> cells;
      std::size_t column = 0;
      const GumboVector* row_children = children_of(row);
      for (unsigned int i = 0; i < row_children->length; ++i) {
        const GumboNode* cell = child_at(row_children, i);
        if (!(is_element(cell, GUMBO_TAG_TD) || is_element(cell, GUMBO_TAG_TH)) ||
            is_hidden(cell->v.element)) {
          continue;
        }
        const long span =
            std::strtol(std::string(attribute(cell->v.element, "colspan")).c_str(), nullptr, 10);
        const std::size_t clamped = span < 1 ? 1 : static_cast<std::size_t>(std::min(span, 50L));
        cells.push_back({cell, column, clamped, cell->v.element.tag == GUMBO_TAG_TH});
        measure(cells.back());
        column += clamped;
      }
      if (cells.size() > 1) {
        single_cells = false;
      }
      columns = std::max(columns, column);
      rows.push_back(std::move(cells));
    }
    std::erase_if(rows, [](const std::vector<Cell>& cells) {
      return std::all_of(cells.begin(), cells.end(),
                         [](const Cell& cell) { return cell.natural == 0; });
    });
    if (rows.empty()) {
      return flow.take();
    }
    if (single_cells) {
      // A table that only lays out blocks: its cells one below the other.
      for (const auto& cells : rows) {
        flow.add(render_flow(cells.front().node, width), false);
      }
      return flow.take();
    }

    // Columns no cell writes in are dropped.
    std::vector<bool> used(columns, false);
    for (const auto& cells : rows) {
      for (const auto& cell : cells) {
        if (cell.natural > 0) {
          for (std::size_t c = cell.column; c < cell.column + cell.span; ++c) {
            used[c] = true;
          }
        }
      }
    }
    std::vector<std::size_t> kept_index(columns, 0);
    std::size_t kept = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      kept_index[c] = kept;
      if (used[c]) {
        ++kept;
      }
    }
    for (auto& cells : rows) {
      std::erase_if(cells, [](const Cell& cell) { return cell.natural == 0; });
      for (auto& cell : cells) {
        std::size_t span = 0;
        for (std::size_t c = cell.column; c < cell.column + cell.span; ++c) {
          span += used[c] ? 1 : 0;
        }
        cell.column = kept_index[cell.column];
        cell.span = std::max<std::size_t>(span, 1);
      }
    }

    const std::size_t separators = (kept - 1) * kTableSeparatorWidth;
    if (width < separators + kept * 3) {
      // Too many columns for the line: each row as one paragraph, cells apart by " | ".
      ++break_long_words_;
      for (const auto& cells : rows) {
        InlineText text;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          std::string words;
          collect_text(cells[i].node, words);
          text.add_text(i == 0 ? words : " | " + words);
        }
        flow.add(wrap(text.take(), width, true), false);
      }
      --break_long_words_;
      return flow.take();
    }
    const std::vector<std::size_t> widths = column_widths(rows, kept, width - separators);

    ++break_long_words_;
    const std::string rule = [&] {
      std::string line;
      for (std::size_t c = 0; c < kept; ++c) {
        line += (c == 0 ? "" : "-+-") + repeat("-", widths[c]);
      }
      return line;
    }();
    std::vector<Lines> rendered_rows;
    bool tall = false;
    for (const auto& cells : rows) {
      std::vector<Lines> rendered;
      std::size_t height = 0;
      for (const auto& cell : cells) {
        std::size_t cell_width = (cell.span - 1) * kTableSeparatorWidth;
        for (std::size_t c = cell.column; c < cell.column + cell.span && c < kept; ++c) {
          cell_width += widths[c];
        }
        ++depth_;
        rendered.push_back(render_flow(cell.node, std::max<std::size_t>(cell_width, 1)));
        --depth_;
        height = std::max(height, rendered.back().size());
      }
      tall = tall || height > 1;
      Lines lines;
      for (std::size_t line = 0; line < height; ++line) {
        std::string text;
        std::size_t column = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
          const Cell& cell = cells[i];
          while (column < cell.column) {
            text += (column == 0 ? "" : " | ") + repeat(" ", widths[column]);
            ++column;
          }
          std::size_t cell_width = (cell.span - 1) * kTableSeparatorWidth;
          for (std::size_t c = cell.column; c < cell.column + cell.span && c < kept; ++c) {
            cell_width += widths[c];
          }
          const std::string& piece = line < rendered[i].size() ? rendered[i][line] : "";
          text += (column == 0 ? "" : " | ") + piece;
          const std::size_t shown = display_width(piece);
          text.append(cell_width > shown ? cell_width - shown : 0, ' ');
          column = cell.column + cell.span;
        }
        lines.push_back(trim_end(text));
      }
      rendered_rows.push_back(std::move(lines));
    }
    --break_long_words_;

    Lines out;
    for (std::size_t r = 0; r < rendered_rows.size(); ++r) {
      const bool header_row = r == 0 && std::all_of(rows[0].begin(), rows[0].end(),
                                                    [](const Cell& cell) { return cell.header; });
      if (r > 0 && tall) {
        out.push_back(rule);
      }
      for (auto& line : rendered_rows[r]) {
        out.push_back(std::move(line));
      }
      if (header_row && !tall && rendered_rows.size() > 1) {
        out.push_back(rule);
      }
    }
    flow.add(std::move(out), false);
    return flow.take();
  }

  // Every column as wide as its text when that fits; otherwise each keeps its longest word
  // (as far as possible) and the rest of the line is shared by how much more each wants.
  static std::vector<std::size_t> column_widths(const std::vector<std::vector<Cell>>& rows,
                                                std::size_t columns, std::size_t available) {
    std::vector<std::size_t> natural(columns, 1);
    std::vector<std::size_t> least(columns, 1);
    for (const auto& cells : rows) {
      for (const auto& cell : cells) {
        if (cell.span == 1 && cell.column < columns) {
          natural[cell.column] = std::max(natural[cell.column], cell.natural);
          least[cell.column] =
              std::max(least[cell.column], std::min(cell.longest_word, cell.natural));
        }
      }
    }
    std::size_t total = 0;
    std::size_t total_least = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      total += natural[c];
      least[c] = std::min(least[c], natural[c]);
      total_least += least[c];
    }
    if (total <= available) {
      return natural;
    }
    std::vector<std::size_t> widths(columns, 3);
    if (total_least > available) {
      // Even the longest words do not fit: share the line by them; words get broken.
      std::size_t given = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        widths[c] = std::max<std::size_t>(3, least[c] * available / total_least);
        given += widths[c];
      }
      for (std::size_t c = 0; given > available && c < columns; ++c) {
        const std::size_t cut = std::min(widths[c] - 3, given - available);
        widths[c] -= cut;
        given -= cut;
      }
      return widths;
    }
    const std::size_t extra = available - total_least;
    const std::size_t wanted = total - total_least;
    for (std::size_t c = 0; c < columns; ++c) {
      widths[c] = least[c] + (natural[c] - least[c]) * extra / wanted;
    }
    return widths;
  }

  const HtmlTextOptions& options_;
  std::vector<std::string> targets_;
  std::map<std::string, std::size_t> target_numbers_;
  int links_open_ = 0;
  int list_depth_ = 0;
  int break_long_words_ = 0;
  std::size_t depth_ = 0;
};

struct GumboDeleter {
  GumboOptions options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&options, output); }
};

} // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    width += code_point_width(next_code_point(text, offset));
  }
  return width;
}

Result<std::string> render_html_text(std::string_view html, const HtmlTextOptions& options) {
  const std::string source = limit_html_nesting(decode_utf8_lossy(html), kMaxNesting);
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
  Renderer renderer(options);
  return renderer.render(output->document);
}

} // namespace quenbrix::text

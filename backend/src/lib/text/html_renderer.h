#pragma once

#include <gumbo.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "text/html_lines.h"
#include "text/html_text.h"

// The page-to-text renderer's walk over the parsed page: its blocks (html_text.cpp), the
// inline text and links inside them (html_inline.cpp), and its tables (html_table.cpp).
namespace quenbrix::text::html_layout {

inline constexpr std::size_t kMaxNesting = 400;
// Narrowest column that text is wrapped to, however deep the indentation.
inline constexpr std::size_t kMinWidth = 20;

class Renderer {
public:
  explicit Renderer(const HtmlTextOptions& options) : options_(options) {}

  std::string render(const GumboNode* root);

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

  Lines render_flow(const GumboNode* node, std::size_t width);
  Lines render_block(const GumboNode* node, std::size_t width);
  Lines render_element(const GumboNode* node, std::size_t width);
  static std::size_t narrower(std::size_t width, std::size_t by);
  Lines render_list(const GumboNode* node, std::size_t width);
  static Lines render_pre(const GumboNode* node);
  Lines render_table(const GumboNode* table, std::size_t width);

  // Ends the paragraph being collected: wrapped, it joins the context's flow.
  void flush(Context& context);
  void visit_children(const GumboNode* node, Context& context);
  void visit(const GumboNode* node, Context& context);
  void visit_link(const GumboNode* node, Context& context);
  void mark_link(Context& context, const OpenLink& link);
  std::size_t target_number(const std::string& target);

  const HtmlTextOptions& options_;
  std::vector<std::string> targets_;
  std::map<std::string, std::size_t> target_numbers_;
  int links_open_ = 0;
  int list_depth_ = 0;
  int break_long_words_ = 0;
  std::size_t depth_ = 0;
};

} // namespace quenbrix::text::html_layout

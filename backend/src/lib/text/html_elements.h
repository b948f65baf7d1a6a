#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>

// What the page-to-text renderer reads of a parsed page: the elements it leaves out, those
// that stand as blocks, their attributes and children, and the words under a node.
namespace quenbrix::text::html_layout {

std::string_view attribute(const GumboElement& element, const char* name);
bool is_hidden(const GumboElement& element);
bool is_skipped(GumboTag tag);
// Blocks that stand apart from their neighbours by a blank line.
bool has_margin(GumboTag tag);
bool is_block(GumboTag tag);
bool is_list(GumboTag tag);
// 1 to 6 for h1 to h6, 0 for any other element.
int heading_level(GumboTag tag);

const GumboVector* children_of(const GumboNode* node);
const GumboNode* child_at(const GumboVector* children, unsigned int i);
bool is_element(const GumboNode* node, GumboTag tag);

// The text under `root` as it stands in the page: a space for every element, a line feed
// for every <br>, nothing of what is skipped.
void collect_text(const GumboNode* root, std::string& out);

} // namespace quenbrix::text::html_layout

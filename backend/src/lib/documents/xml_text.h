#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenbrix::documents {

// The text of an XML part: every text node that holds more than white space, decoded and
// appended as it stands, and a "\n" at the end tag of each element named in `line_ends`
// (qualified names, prefix included, compared exactly). Never fails: a malformed part ends
// the walk at its first fault and what was gathered before it is the result.
//
// Start tags, self-closing elements, CDATA sections, comments, declarations and processing
// instructions add nothing; a text node with a reference other than the five predefined
// entities or a character reference is dropped whole.
std::string collect_xml_text(std::string_view xml, const std::vector<std::string_view>& line_ends);

} // namespace quenbrix::documents

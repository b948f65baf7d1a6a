#pragma once

#include <string>
#include <string_view>

namespace quenbrix::text {

// Tidies extracted text for the model: every line loses its trailing white space, runs of
// blank lines shrink to one empty line, and the whole text is trimmed. Lines end in "\n"
// afterwards, whatever they ended in before.
std::string normalize_text(std::string_view text);

} // namespace quenbrix::text

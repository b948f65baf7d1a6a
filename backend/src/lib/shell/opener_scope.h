#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenbrix {

// Shell-style match of the whole text: "*" stands for any run of characters, "?" for one.
bool matches_glob(std::string_view pattern, std::string_view text);

// Whether the opener may open this address: it matches one of the scope's patterns and
// holds no blank or control character (which no real address does).
bool in_opener_scope(const std::vector<std::string>& scope, std::string_view url);

// The failure the page gets for an address outside the scope.
std::string opener_refusal_text(std::string_view url);

} // namespace quenbrix

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quenbrix::net {

inline constexpr std::string_view kRedacted = "[redacted]";

// A provider's failure text may carry its answer's body, and a body may repeat what it was
// sent: every occurrence of each (non-empty) secret becomes "[redacted]", so no key goes on
// to the model, the page or a saved conversation. Every failure text of a provider request
// that carried a key goes through here.
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets);

} // namespace quenbrix::net

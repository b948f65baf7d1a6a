#pragma once

#include <optional>
#include <string>
#include <string_view>

// The Qwant Staan market follows the language the user reads the desktop in.
namespace quenbrix::tools {

// The first of the user's preferred interface languages as a tag ("fr-FR"), or none when
// the system names none (or only the C locale).
std::optional<std::string> preferred_ui_language();

// "fr-fr" for a French tag, "de-de" for a German one, "en-us" for anything else or none.
std::string staan_market_for(const std::optional<std::string>& language);

// The market for this user's system.
std::string staan_market();

} // namespace quenbrix::tools

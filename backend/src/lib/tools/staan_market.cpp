/*
 * Derives the Staan market from the locale variables of the process: preferred_ui_language picks
 * and normalises one name, and staan_market_for maps it to one of three markets.
 */
#include "tools/staan_market.h"

#include <cstdlib>

#include "text/case_mapping.h"

namespace quenbrix::tools {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty text counts as unset, so the next one is tried.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// "fr_FR.UTF-8@euro" -> "fr-FR".
std::string locale_to_tag(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') {
      c = '-';
    }
  }
  return tag;
}

} // namespace

std::optional<std::string> preferred_ui_language() {
  // The order gettext and GLib consult: LANGUAGE holds a list, the others one locale name.
  std::optional<std::string> name;
  if (auto list = environment("LANGUAGE")) {
    std::string_view rest = *list;
    // Empty list items are skipped: ":de:fr" gives "de".
    while (!rest.empty() && !name) {
      const std::size_t colon = rest.find(':');
      const std::string_view item = rest.substr(0, colon);
      if (!item.empty()) {
        name = std::string(item);
      }
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // The first name found wins and later variables are not read. With LANGUAGE unset, LC_ALL=C
  // gives none even if LANG names a language.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!name) {
      name = environment(variable);
    }
  }
  if (!name) {
    return std::nullopt;
  }
  std::string tag = locale_to_tag(*name);
  // Compared after the encoding is cut off, so "C.UTF-8" is also caught.
  if (tag.empty() || tag == "C" || tag == "POSIX") {
    return std::nullopt;
  }
  return tag;
}

std::string staan_market_for(const std::optional<std::string>& language) {
  if (language) {
    const std::string lower = text::to_lower_full(*language);
    // The prefix decides and the region is ignored: "fr-CA" also gets "fr-fr".
    if (lower.size() >= 2 && lower.starts_with("fr")) {
      return "fr-fr";
    }
    if (lower.size() >= 2 && lower.starts_with("de")) {
      return "de-de";
    }
  }
  return "en-us";
}

std::string staan_market() {
  return staan_market_for(preferred_ui_language());
}

} // namespace quenbrix::tools

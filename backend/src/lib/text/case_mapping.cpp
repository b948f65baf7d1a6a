#include "text/case_mapping.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quenbrix::text {

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale: no Turkish or Lithuanian tailoring, whatever the user's language.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

} // namespace quenbrix::text

/*
 * Collects the text between the tags of an XML part in one forward pass, adding a newline at each
 * closing tag the caller names. Each step handles the markup or text at the current position and
 * moves past it, while a stack of open tags checks the nesting. Malformed markup ends the walk
 * without an error, and what was gathered up to there is returned. References are decoded for one
 * run of text at a time, so a bad one costs only that run.
 */
#include "documents/xml_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "text/unicode_text.h"

namespace quenbrix::documents {

namespace {

// Deeper nesting than any real document has; past it the part counts as malformed, so a
// hostile part cannot make the tag stack grow with its size.
constexpr std::size_t kMaxDepth = 10'000;

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_xml_space_end(std::string_view s) {
  while (!s.empty() && is_xml_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Takes what stands between "&#" and ";": "x41" is read in base 16 as 4 * 16 + 1 = 65, the letter
// A. Only a small x marks base 16.
std::optional<char32_t> character_reference(std::string_view digits) {
  int base = 10;
  if (!digits.empty() && digits.front() == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked after each digit, so the value stays far below the 32-bit limit however many digits
    // follow.
    if (value > 0x10FFFF) {
      return std::nullopt;
    }
  }
  // XML does not allow the zero character, and surrogates have no UTF-8 form.
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return static_cast<char32_t>(value);
}

// The text with its references decoded, or none when one of them cannot be.
std::optional<std::string> decode_references(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) {
    return std::string(raw);
  }
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(pos));
      break;
    }
    out.append(raw.substr(pos, amp - pos));
    // The name runs to the next ";" wherever that is: in "a & b; c" it is " b", which is refused.
    const std::size_t semicolon = raw.find(';', amp + 1);
    if (semicolon == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (!name.empty() && name.front() == '#') {
      const std::optional<char32_t> code_point = character_reference(name.substr(1));
      if (!code_point) {
        return std::nullopt;
      }
      text::append_utf8(out, *code_point);
    } else {
      // Only the five predefined names are known; entities declared in the document are not
      // expanded.
      return std::nullopt;
    }
    // Decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
    pos = semicolon + 1;
  }
  return out;
}

// The ">" that closes markup opened before `from`, skipping quoted texts. In a
// declaration, the document type's internal subset is bracketed and holds declarations
// with their own ">"; a start tag has no brackets to honour.
std::size_t markup_end(std::string_view xml, std::size_t from, bool bracketed_subset) {
  // Holds the character that opened the quoted text, so the other kind of quote and any ">" inside
  // it are plain text.
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (bracketed_subset && c == '[') {
      ++brackets;
    } else if (bracketed_subset && c == ']') {
      // Held at 0, because a stray "]" would otherwise make the count negative and no ">" would
      // match.
      brackets = std::max(0, brackets - 1);
    } else if (c == '>' && brackets == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Tag names on the stack are views into the input, and the list of line ends is held by reference,
// so both must outlive the walk.
class XmlTextWalk {
public:
  XmlTextWalk(std::string_view xml, const std::vector<std::string_view>& line_ends)
      : xml_(xml), line_ends_(line_ends) {}

  std::string run() {
    if (xml_.starts_with("\xEF\xBB\xBF")) {
      pos_ = 3;
    }
    // Each successful step moves pos_ forward, so the loop ends.
    while (pos_ < xml_.size() && step()) {
    }
    return std::move(out_);
  }

private:
  // One event; false when the part is malformed here and the walk ends.
  bool step() {
    if (xml_[pos_] != '<') {
      std::size_t end = xml_.find('<', pos_);
      if (end == std::string_view::npos) {
        end = xml_.size();
      }
      text(xml_.substr(pos_, end - pos_));
      pos_ = end;
      return true;
    }
    const std::string_view rest = xml_.substr(pos_);
    // Comments and CDATA sections also begin with "<!", so they are tested before the general
    // declaration.
    if (rest.starts_with("<!--")) {
      return skip_past("-->", 4);
    }
    if (rest.starts_with("<![CDATA[")) {
      return skip_past("]]>", 9);
    }
    if (rest.starts_with("<!")) {
      const std::size_t end = markup_end(xml_, pos_ + 2, true);
      return advance_to(end);
    }
    if (rest.starts_with("<?")) {
      return skip_past("?>", 2);
    }
    if (rest.starts_with("</")) {
      return end_tag();
    }
    return start_tag();
  }

  bool skip_past(std::string_view terminator, std::size_t opener_size) {
    // The search starts behind the opener, so "<!-->" is not taken for a closed comment.
    const std::size_t end = xml_.find(terminator, pos_ + opener_size);
    if (end == std::string_view::npos) {
      return false;
    }
    pos_ = end + terminator.size();
    return true;
  }

  bool advance_to(std::size_t closing_bracket) {
    if (closing_bracket == std::string_view::npos) {
      return false;
    }
    pos_ = closing_bracket + 1;
    return true;
  }

  bool end_tag() {
    const std::size_t end = xml_.find('>', pos_ + 2);
    if (end == std::string_view::npos) {
      return false;
    }
    // Space is allowed after the name, as in "</w:p >".
    const std::string_view name = trim_xml_space_end(xml_.substr(pos_ + 2, end - pos_ - 2));
    // Only the innermost open tag may close.
    if (open_.empty() || open_.back() != name) {
      return false;
    }
    open_.pop_back();
    if (std::find(line_ends_.begin(), line_ends_.end(), name) != line_ends_.end()) {
      out_ += '\n';
    }
    pos_ = end + 1;
    return true;
  }

  bool start_tag() {
    const std::size_t end = markup_end(xml_, pos_ + 1, false);
    if (end == std::string_view::npos) {
      return false;
    }
    std::string_view body = xml_.substr(pos_ + 1, end - pos_ - 1);
    const bool self_closing = body.ends_with('/');
    if (self_closing) {
      body.remove_suffix(1);
    }
    // The name ends at the first space; attributes are not looked at.
    const std::size_t name_end =
        std::find_if(body.begin(), body.end(), is_xml_space) - body.begin();
    const std::string_view name = body.substr(0, name_end);
    if (name.empty()) {
      return false;
    }
    // A self-closing tag has no end tag, so it is not put on the stack and adds no newline.
    if (!self_closing) {
      if (open_.size() >= kMaxDepth) {
        return false;
      }
      open_.push_back(name);
    }
    pos_ = end + 1;
    return true;
  }

  void text(std::string_view raw) {
    const std::optional<std::string> decoded = decode_references(raw);
    // Runs of nothing but whitespace, such as indentation between tags, are dropped. Other runs
    // keep their outer spaces, which may separate words of neighbouring runs.
    if (decoded && !text::trim_view(*decoded).empty()) {
      out_ += *decoded;
    }
  }

  std::string_view xml_;
  const std::vector<std::string_view>& line_ends_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string out_;
};

} // namespace

std::string collect_xml_text(std::string_view xml, const std::vector<std::string_view>& line_ends) {
  return XmlTextWalk(xml, line_ends).run();
}

} // namespace quenbrix::documents

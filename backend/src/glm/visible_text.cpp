/*
 * Separates what a model wrote for the user from the markup around it, and reads tool calls and
 * message texts out of loosely shaped input. visible_text strips reasoning, then cuts at a tool
 * call; parse_text_tool_call starts from the same tag and picks the tag form or the JSON form by
 * the first line after it. The JSON readers check a value's type before using it, so an unexpected
 * shape gives an empty result, not an exception. The functions share no state beyond the constant
 * tags.
 */
#include "glm/visible_text.h"

#include "text/unicode_text.h"
#include "json/depth_limit.h"

namespace quenbrix::glm {

namespace {

constexpr std::string_view think_open = "<think>";
constexpr std::string_view think_close = "</think>";
constexpr std::string_view tool_call_tag = "<tool_call>";
constexpr std::string_view arg_key_open = "<arg_key>";
constexpr std::string_view arg_key_close = "</arg_key>";
constexpr std::string_view arg_value_open = "<arg_value>";
constexpr std::string_view arg_value_close = "</arg_value>";

// Removes reasoning blocks and cuts at an unclosed "<think>". Removing a block can join the
// text around it into a new "<think>", which counts like any other; the text is walked once,
// so a reply made of many small blocks costs no more than a plain one.
std::string without_reasoning(std::string_view text) {
  std::string out; // never holds a whole "<think>"
  std::size_t position = 0;
  while (true) {
    std::size_t open_end = std::string_view::npos;
    // A "<think>" that starts in the kept text and ends in the rest, earliest first.
    for (std::size_t joined = std::min(out.size(), think_open.size() - 1); joined > 0; --joined) {
      // Take "<th<think>a</think>ink>b</think>c": after the first block is dropped, the kept text
      // is "<th" and the rest starts with "ink>". With joined at 3 both halves match, so "<th" is
      // taken back, the search for the close starts after "ink>", and the result is "c". A larger
      // joined means an earlier start, hence the countdown.
      if (std::string_view(out).ends_with(think_open.substr(0, joined)) &&
          text.substr(position).starts_with(think_open.substr(joined))) {
        out.resize(out.size() - joined);
        open_end = position + think_open.size() - joined;
        break;
      }
    }
    if (open_end == std::string_view::npos) {
      const std::size_t open = text.find(think_open, position);
      if (open == std::string_view::npos) {
        out.append(text.substr(position));
        return out;
      }
      out.append(text.substr(position, open - position));
      open_end = open + think_open.size();
    }
    const std::size_t close = text.find(think_close, open_end);
    if (close == std::string_view::npos) {
      // An unclosed block hides the rest of the text; what was kept before it is still returned.
      return out;
    }
    position = close + think_close.size();
  }
}

// The tag must not be empty: an empty one would be found at the current position again and again,
// and the walk would not advance.
std::string remove_all(std::string_view text, std::string_view tag) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (true) {
    const std::size_t found = text.find(tag, position);
    if (found == std::string_view::npos) {
      out.append(text.substr(position));
      return out;
    }
    out.append(text.substr(position, found - position));
    position = found + tag.size();
  }
}

std::string_view first_word(std::string_view line) {
  std::size_t offset = 0;
  while (offset < line.size()) {
    // The code point is read through a copy of the offset, so the white space that ends the word
    // is left out of it.
    std::size_t next = offset;
    if (text::is_white_space(text::next_code_point(line, next))) {
      break;
    }
    offset = next;
  }
  return line.substr(0, offset);
}

// Collects key and value pairs into an object whose values are texts, also when they look like
// numbers: a value written as 5 is stored as "5". A later pair with the same key replaces the
// earlier one, and a key without its closing tag ends the reading with the pairs found so far.
nlohmann::json tag_form_arguments(std::string_view rest) {
  nlohmann::json arguments = nlohmann::json::object();
  std::size_t position = 0;
  while (true) {
    const std::size_t key_open = rest.find(arg_key_open, position);
    if (key_open == std::string_view::npos) {
      break;
    }
    const std::size_t key_start = key_open + arg_key_open.size();
    const std::size_t key_close = rest.find(arg_key_close, key_start);
    if (key_close == std::string_view::npos) {
      break;
    }
    const std::string key = text::trim(rest.substr(key_start, key_close - key_start));
    const std::size_t value_open = rest.find(arg_value_open, key_close);
    if (value_open == std::string_view::npos) {
      break;
    }
    const std::size_t value_start = value_open + arg_value_open.size();
    const std::size_t value_close = rest.find(arg_value_close, value_start);
    // A value cut off before its closing tag runs to the end of the text. The position then moves
    // to the end too, so the next search finds no key and the loop stops.
    const std::size_t value_end = value_close == std::string_view::npos ? rest.size() : value_close;
    // A pair with a blank key is dropped, but its value is still skipped over below.
    if (!key.empty()) {
      arguments[key] = text::trim(rest.substr(value_start, value_end - value_start));
    }
    position =
        value_close == std::string_view::npos ? rest.size() : value_close + arg_value_close.size();
  }
  return arguments;
}

// A call read from a parsed object: by its `name`, or a search by its `query`.
std::optional<TextToolCall> call_from_object(nlohmann::json parsed) {
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  if (const auto name = parsed.find("name"); name != parsed.end() && name->is_string()) {
    TextToolCall call;
    call.name = name->get<std::string>();
    // An "arguments" member that is not an object is passed over in favour of "parameters". When
    // neither is an object, the call keeps the empty object it was created with.
    if (const auto arguments = parsed.find("arguments");
        arguments != parsed.end() && arguments->is_object()) {
      call.arguments = std::move(*arguments);
    } else if (const auto parameters = parsed.find("parameters");
               parameters != parsed.end() && parameters->is_object()) {
      call.arguments = std::move(*parameters);
    }
    return call;
  }
  // Without a name, the whole object becomes the arguments: {"query": "rain"} is a web_search call
  // with that same object.
  if (parsed.contains("query")) {
    return TextToolCall{"web_search", std::move(parsed)};
  }
  return std::nullopt;
}

std::optional<TextToolCall> json_form_call(std::string_view rest) {
  // Taking the span from the first to the last brace drops words before the object and a closing
  // tag after it. The order check refuses text such as "} {", for which the length below would
  // wrap.
  const std::size_t first_brace = rest.find('{');
  const std::size_t last_brace = rest.rfind('}');
  if (first_brace == std::string_view::npos || last_brace == std::string_view::npos ||
      first_brace > last_brace) {
    return std::nullopt;
  }
  const std::string_view candidate = rest.substr(first_brace, last_brace - first_brace + 1);
  if (json::nests_too_deep(candidate)) {
    // Still a call, whose arguments cannot be taken: the model is told they were malformed.
    std::optional<TextToolCall> call;
    if (std::optional<nlohmann::json> outline = json::parse_json_outline(candidate)) {
      call = call_from_object(std::move(*outline));
    }
    if (call) {
      // Replaces whatever was read from the outline, the default empty object included, so that
      // the caller can tell this call from one that simply has no arguments.
      call->arguments = std::nullopt;
    }
    return call;
  }
  std::optional<nlohmann::json> parsed = json::parse_json(candidate);
  if (!parsed) {
    return std::nullopt;
  }
  return call_from_object(std::move(*parsed));
}

} // namespace

std::string visible_text(std::string_view text) {
  // Reasoning goes first, so a "<tool_call>" mentioned inside a closed block does not cut off the
  // answer after it: "<think><tool_call></think>Hi" gives "Hi".
  std::string visible = without_reasoning(text);
  if (const std::size_t call = visible.find(tool_call_tag); call != std::string::npos) {
    visible.resize(call);
  }
  return text::trim(remove_all(visible, think_close));
}

// The text is searched as given, so a tag inside a reasoning block counts too.
std::optional<TextToolCall> parse_text_tool_call(std::string_view text) {
  const std::size_t tag = text.find(tool_call_tag);
  if (tag == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(tag + tool_call_tag.size());
  const std::string_view after_space = text::trim_start_view(rest);
  const std::string_view first_line =
      text::trim_view(after_space.substr(0, after_space.find('\n')));
  // The tag form needs a first line that does not open an object and a key tag somewhere after it,
  // as in "get_time" followed by "<arg_key>" on the next line. Leading white space is skipped
  // beforehand, so the name may stand on the line below the tag.
  if (!first_line.empty() && first_line.front() != '{' &&
      rest.find(arg_key_open) != std::string_view::npos) {
    return TextToolCall{std::string(first_word(first_line)), tag_form_arguments(rest)};
  }
  return json_form_call(rest);
}

std::vector<std::string> text_parts(const nlohmann::json& parts) {
  std::vector<std::string> texts;
  if (!parts.is_array()) {
    return texts;
  }
  for (const nlohmann::json& part : parts) {
    if (!part.is_object()) {
      continue;
    }
    if (const auto text = part.find("text"); text != part.end() && text->is_string()) {
      texts.push_back(text->get<std::string>());
    }
  }
  return texts;
}

bool has_text_member(const nlohmann::json& object, std::string_view key, std::string_view value) {
  if (!object.is_object()) {
    return false;
  }
  const auto member = object.find(key);
  // The type check has to come before get_ref, which throws when the member is not a text.
  return member != object.end() && member->is_string() &&
         member->get_ref<const std::string&>() == value;
}

std::string message_text(const nlohmann::json& message) {
  if (!message.is_object()) {
    return {};
  }
  const auto content = message.find("content");
  if (content == message.end()) {
    return {};
  }
  if (content->is_string()) {
    return content->get<std::string>();
  }
  if (!content->is_array()) {
    return {};
  }
  std::string joined;
  // A flag, not a test for an empty result, decides on the space: the parts "" and "a" give " a".
  bool first = true;
  for (const std::string& part : text_parts(*content)) {
    if (!first) {
      joined += ' ';
    }
    joined += part;
    first = false;
  }
  return joined;
}

} // namespace quenbrix::glm

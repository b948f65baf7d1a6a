/*
 * Reads the page's dialog requests from JSON into typed options, or into an error text that names
 * the offending argument and command. Message requests are read one argument at a time, and the
 * first failure ends the reading; open and save requests hand their whole options object to the
 * record schemas declared here. A missing argument and an explicit null look the same to these
 * readers, and each request decides what that absence means.
 */
#include "shell/dialog_requests.h"

namespace quenbrix {

// Both keys are declared required, unlike those of the option records below. The schema is built
// on the first call and shared by later ones.
const json::RecordSchema<DialogFilter>& json::RecordTraits<DialogFilter>::schema() {
  static const RecordSchema<DialogFilter> schema{
      "DialogFilter",
      {
          required_field("name", &DialogFilter::name),
          required_field("extensions", &DialogFilter::extensions),
      }};
  return schema;
}

// The page's key is defaultPath while the member is default_path, so this table is where the two
// spellings meet.
const json::RecordSchema<OpenDialogOptions>& json::RecordTraits<OpenDialogOptions>::schema() {
  static const RecordSchema<OpenDialogOptions> schema{
      "OpenDialogOptions",
      {
          field("title", &OpenDialogOptions::title),
          field("defaultPath", &OpenDialogOptions::default_path),
          field("directory", &OpenDialogOptions::directory),
          field("multiple", &OpenDialogOptions::multiple),
          field("filters", &OpenDialogOptions::filters),
      }};
  return schema;
}

const json::RecordSchema<SaveDialogOptions>& json::RecordTraits<SaveDialogOptions>::schema() {
  static const RecordSchema<SaveDialogOptions> schema{
      "SaveDialogOptions",
      {
          field("title", &SaveDialogOptions::title),
          field("defaultPath", &SaveDialogOptions::default_path),
          field("filters", &SaveDialogOptions::filters),
      }};
  return schema;
}

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

// The value under `key`, or null when the key is missing or the args are no object.
const json::Json& arg_value(const json::Json& args, const char* key) {
  // Static, because a reference to it is returned and must outlive the call. The other result
  // points into args, so it is good only as long as args is.
  static const json::Json absent;
  if (!args.is_object()) {
    return absent;
  }
  const auto found = args.find(key);
  return found == args.end() ? absent : *found;
}

// A missing key reaches the reader as null, so T decides whether absence is an error. The reader's
// own message is kept as the detail after the key and command.
template <class T>
Result<T> read_arg(const json::Json& args, const char* key, std::string_view command) {
  Result<T> value = json::read_value<T>(arg_value(args, key));
  if (!value) {
    return fail(invalid_args(key, command, value.error()));
  }
  return value;
}

// Names are matched exactly, case included; no name at all means info, but an unknown one fails
// rather than falling back.
Result<DialogKind> read_kind(const std::optional<std::string>& kind) {
  if (!kind || *kind == "info") {
    return DialogKind::info;
  }
  if (*kind == "warning") {
    return DialogKind::warning;
  }
  if (*kind == "error") {
    return DialogKind::error;
  }
  return fail(invalid_args("kind", "message",
                           "unknown variant `" + *kind +
                               "`, expected one of `info`, `warning`, "
                               "`error`"));
}

// Expects an object, which read_buttons has checked, since it reads the entry's key. Errors are
// returned bare because read_buttons adds the argument and command to them.
Result<std::vector<std::string>> custom_labels(const json::Json& buttons) {
  const auto labels = [](const json::Json& value,
                         std::size_t count) -> Result<std::vector<std::string>> {
    // A single label comes as a bare string, not a list: OkCustom with "Go" gives one label, Go.
    if (count == 1) {
      Result<std::string> label = json::read_value<std::string>(value);
      if (!label) {
        return label.failure();
      }
      return std::vector<std::string>{*label};
    }
    Result<std::vector<std::string>> list = json::read_value<std::vector<std::string>>(value);
    if (!list) {
      return list.failure();
    }
    // OkCancelCustom with three labels fails here with "invalid length 3, expected 2 labels".
    if (list->size() != count) {
      return fail("invalid length " + std::to_string(list->size()) + ", expected " +
                  std::to_string(count) + " labels");
    }
    return list;
  };
  // Exactly one key may name the variant. An empty object must not reach begin(), and it ends in
  // the same failure as one with two keys.
  if (buttons.size() == 1) {
    const std::string& variant = buttons.begin().key();
    const json::Json& value = buttons.begin().value();
    if (variant == "OkCustom") {
      return labels(value, 1);
    }
    if (variant == "OkCancelCustom") {
      return labels(value, 2);
    }
    if (variant == "YesNoCancelCustom") {
      return labels(value, 3);
    }
  }
  return fail("unknown button set, expected `OkCustom`, `OkCancelCustom` or `YesNoCancelCustom`");
}

// The accepting label comes first in the named sets, and custom labels keep the page's order; a
// label's index later serves as the button's response.
Result<std::vector<std::string>> read_buttons(const json::Json& buttons) {
  if (buttons.is_null()) {
    return std::vector<std::string>{"Ok"};
  }
  if (buttons.is_string()) {
    const std::string name = buttons.get<std::string>();
    if (name == "Ok") {
      return std::vector<std::string>{"Ok"};
    }
    if (name == "OkCancel") {
      return std::vector<std::string>{"Ok", "Cancel"};
    }
    if (name == "YesNo") {
      return std::vector<std::string>{"Yes", "No"};
    }
    if (name == "YesNoCancel") {
      return std::vector<std::string>{"Yes", "No", "Cancel"};
    }
    return fail(invalid_args("buttons", "message", "unknown button set `" + name + "`"));
  }
  if (buttons.is_object()) {
    Result<std::vector<std::string>> labels = custom_labels(buttons);
    if (!labels) {
      return fail(invalid_args("buttons", "message", labels.error()));
    }
    return labels;
  }
  return fail(invalid_args("buttons", "message",
                           json::invalid_type(json::describe_unexpected(buttons), "a button set")));
}

} // namespace

Result<MessageDialog> read_message_request(const json::Json& args) {
  // Checked ahead of read_arg so that an absent or null message is reported as a missing key
  // rather than as a value of the wrong type.
  if (arg_value(args, "message").is_null()) {
    return fail(invalid_args("message", "message", "command message missing required key message"));
  }
  Result<std::string> message = read_arg<std::string>(args, "message", "message");
  if (!message) {
    return message.failure();
  }
  Result<std::optional<std::string>> title =
      read_arg<std::optional<std::string>>(args, "title", "message");
  if (!title) {
    return title.failure();
  }
  Result<std::optional<std::string>> kind_name =
      read_arg<std::optional<std::string>>(args, "kind", "message");
  if (!kind_name) {
    return kind_name.failure();
  }
  Result<DialogKind> kind = read_kind(*kind_name);
  if (!kind) {
    return kind.failure();
  }
  Result<std::vector<std::string>> buttons = read_buttons(arg_value(args, "buttons"));
  if (!buttons) {
    return buttons.failure();
  }
  // Filled by position: title and message are both strings, so swapping them would still compile.
  return MessageDialog{title->value_or(""), *message, *kind, *buttons};
}

Result<OpenDialogOptions> read_open_request(const json::Json& args) {
  // Null options yield the defaults without consulting the schema; other values go through it and
  // can fail.
  if (arg_value(args, "options").is_null()) {
    return OpenDialogOptions{};
  }
  return read_arg<OpenDialogOptions>(args, "options", "open");
}

Result<SaveDialogOptions> read_save_request(const json::Json& args) {
  if (arg_value(args, "options").is_null()) {
    return SaveDialogOptions{};
  }
  return read_arg<SaveDialogOptions>(args, "options", "save");
}

} // namespace quenbrix

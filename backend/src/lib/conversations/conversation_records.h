#pragma once

#include <optional>
#include <string>

#include "command/command_args.h"
#include "json/strict_reader.h"

namespace quenbrix {

// One saved chat. `messages` is the page's own value, kept as a generic tree: its objects
// are written with their keys in ascending byte order, and a repeated key keeps its last
// value.
struct Conversation {
  std::string id;
  std::string title;
  std::string updated_at;
  json::Json messages;
  std::optional<std::string> project_id;
};

// One entry of the conversation list and of index.json.
struct ConversationMeta {
  std::string id;
  std::string title;
  std::string updated_at;
  std::optional<std::string> project_id;
};

// A conversation file read only for its list entry. It needs every key a Conversation
// needs; `messages` is skipped, but the file must still be one whole, valid value.
struct ConversationHeader {
  std::string id;
  std::string title;
  std::string updated_at;
  std::optional<std::string> project_id;
};

ConversationMeta meta_of(const Conversation& conversation);
ConversationMeta meta_of(const ConversationHeader& header);

// The `conversation` argument of save_conversation: an object, or an array of four or
// five values in field order. Longer arrays are refused with the record's own length text
// rather than the generic "fewer elements" one.
ArgSpec conversation_arg(std::string key);

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::Conversation> {
  static const RecordSchema<Conversation>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::ConversationMeta> {
  static const RecordSchema<ConversationMeta>& schema();
};
template <> struct quenbrix::json::RecordTraits<quenbrix::ConversationHeader> {
  static const RecordSchema<ConversationHeader>& schema();
};

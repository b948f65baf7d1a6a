/*
 * Holds the field tables by which the strict JSON reader reads a conversation in full, as a list
 * entry or as a file header, and turns the full record and the header into a list entry. Each
 * table is built once, at its first use, and handed out by reference after that. The argument
 * check at the end measures arrays against the full record's table, so a field added there moves
 * the limit as well.
 */
#include "conversations/conversation_records.h"

namespace quenbrix {

const json::RecordSchema<Conversation>& json::RecordTraits<Conversation>::schema() {
  // An array form is read in this order, so `project_id`, which may be left out, has to stay last.
  static const RecordSchema<Conversation> schema{
      "Conversation",
      {
          required_field("id", &Conversation::id),
          required_field("title", &Conversation::title),
          required_field("updated_at", &Conversation::updated_at),
          required_field("messages", &Conversation::messages),
          field("project_id", &Conversation::project_id),
      }};
  return schema;
}

namespace {

// A list entry and a file's header read alike; only the record name in texts differs.
template <class T> json::RecordSchema<T> list_entry_schema(std::string name) {
  // An entry without an id or a title fails to read; the other two keys may be missing.
  return {std::move(name),
          {
              json::required_field("id", &T::id),
              json::required_field("title", &T::title),
              json::field("updated_at", &T::updated_at),
              json::field("project_id", &T::project_id),
          }};
}

} // namespace

const json::RecordSchema<ConversationMeta>& json::RecordTraits<ConversationMeta>::schema() {
  static const RecordSchema<ConversationMeta> schema =
      list_entry_schema<ConversationMeta>("ConversationMeta");
  return schema;
}

// `messages` has no member to fill: the reader skips its value and the writer adds nothing, yet a
// file without the key fails. An encoded header therefore could not be read back as one.
const json::RecordSchema<ConversationHeader>& json::RecordTraits<ConversationHeader>::schema() {
  // Read from conversation files only, so it asks for all that the store writes there:
  // a file with just an id and a title is someone else's.
  static const RecordSchema<ConversationHeader> schema{
      "ConversationHeader",
      {
          required_field("id", &ConversationHeader::id),
          required_field("title", &ConversationHeader::title),
          required_field("updated_at", &ConversationHeader::updated_at),
          FieldSpec<ConversationHeader>{
              "messages", Missing::fail,
              [](Decoder& decoder, ConversationHeader&) { decoder.skip(); },
              [](const ConversationHeader&, OrderedJson&) {}},
          field("project_id", &ConversationHeader::project_id),
      }};
  return schema;
}

// The values go in by position and the first three are all strings, so reordering the members of
// ConversationMeta would mix them up without a compile error.
ConversationMeta meta_of(const Conversation& conversation) {
  return {conversation.id, conversation.title, conversation.updated_at, conversation.project_id};
}

ConversationMeta meta_of(const ConversationHeader& header) {
  return {header.id, header.title, header.updated_at, header.project_id};
}

ArgSpec conversation_arg(std::string key) {
  return {std::move(key), ArgKind::record, [](const json::Json& value) -> Result<std::any> {
            // With five fields, an array of six values is refused here with 6 in the text, while
            // one of five or fewer goes on to the reader.
            const std::size_t fields = json::RecordTraits<Conversation>::schema().fields.size();
            if (value.is_array() && value.size() > fields) {
              return fail(json::invalid_length(value.size(), "struct Conversation with " +
                                                                 std::to_string(fields) +
                                                                 " elements"));
            }
            Result<Conversation> conversation = json::read_value<Conversation>(value);
            if (!conversation) {
              return conversation.failure();
            }
            return std::any(std::move(conversation).value());
          }};
}

} // namespace quenbrix

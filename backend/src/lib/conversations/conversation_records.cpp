#include "conversations/conversation_records.h"

namespace quenbrix {

const json::RecordSchema<Conversation>& json::RecordTraits<Conversation>::schema() {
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

const json::RecordSchema<ConversationMeta>& json::RecordTraits<ConversationMeta>::schema() {
  static const RecordSchema<ConversationMeta> schema{
      "ConversationMeta",
      {
          required_field("id", &ConversationMeta::id),
          required_field("title", &ConversationMeta::title),
          field("updated_at", &ConversationMeta::updated_at),
          field("project_id", &ConversationMeta::project_id),
      }};
  return schema;
}

const json::RecordSchema<ConversationHeader>& json::RecordTraits<ConversationHeader>::schema() {
  static const RecordSchema<ConversationHeader> schema{
      "ConversationHeader",
      {
          required_field("id", &ConversationHeader::id),
          required_field("title", &ConversationHeader::title),
          field("updated_at", &ConversationHeader::updated_at),
          field("project_id", &ConversationHeader::project_id),
      }};
  return schema;
}

ConversationMeta meta_of(const Conversation& conversation) {
  return {conversation.id, conversation.title, conversation.updated_at, conversation.project_id};
}

ConversationMeta meta_of(const ConversationHeader& header) {
  return {header.id, header.title, header.updated_at, header.project_id};
}

ArgSpec conversation_arg(std::string key) {
  return {std::move(key), ArgKind::record, [](const json::Json& value) -> Result<std::any> {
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

/*
 * These tests fix the exact JSON form of the conversation records and the exact text of each
 * refusal. File text goes through json::read_text(), whose errors carry a line and column; command
 * arguments are parsed values already, so their errors have no position. A record that was read is
 * written back and compared as text, which shows defaults filled in, unknown keys dropped and the
 * key order of the output. The full record, the index entry and the header each demand a different
 * set of fields.
 */
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "conversations/conversation_records.h"
#include "conversations/history_settings.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

// Success and failure share one expected string, so a row that should fail also fails the test
// when the text is read after all.
struct ReadCase {
  std::string text;
  std::string expected; // the stored form, or the failure text
};

// Read and write in one step: the result shows what a file would look like after being loaded and
// saved again.
template <class T> std::string read_and_write(const std::string& text) {
  Result<T> read = json::read_text<T>(text);
  return read ? json::write_record_compact(*read) : read.error();
}

TEST(ConversationRecords, ConversationFilesReadStrictlyAndWriteAllFiveKeys) {
  // The column is that of the character at which the reader gave up. A missing field is noticed at
  // the closing brace, so the 39-character text without messages reports column 39. A repeated key
  // is reported at the closing quote of its second mention, here 14, and a null title at the end
  // of null, here 22. Messages may be any JSON value, but the key must be there. Repeated keys are
  // refused in the record itself and tolerated inside a message.
  const std::vector<ReadCase> cases = {
      {R"({"id":"a","title":"T","updated_at":"u","messages":[]})",
       R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":null})"},
      {R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":"p"} )",
       R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":"p"})"},
      // Message objects come out with their keys in byte order; a repeated key keeps its last
      // value.
      {R"({"id":"a","title":"T","updated_at":"u","messages":[{"role":"user","text":"x","model":"m","Z":1,"text":"y"}]})",
       R"({"id":"a","title":"T","updated_at":"u","messages":[{"Z":1,"model":"m","role":"user","text":"y"}],"project_id":null})"},
      {R"({"id":"a","title":"T","updated_at":"u","messages":null})",
       R"({"id":"a","title":"T","updated_at":"u","messages":null,"project_id":null})"},
      {R"({"id":"a","title":"T","updated_at":"u","messages":{"k":"v"}})",
       R"({"id":"a","title":"T","updated_at":"u","messages":{"k":"v"},"project_id":null})"},
      {R"({"id":"a","title":"T","updated_at":"u","messages":"text"})",
       R"({"id":"a","title":"T","updated_at":"u","messages":"text","project_id":null})"},
      {R"({"extra":1,"id":"a","title":"T","updated_at":"u","messages":[1.5,1e-7]})",
       R"({"id":"a","title":"T","updated_at":"u","messages":[1.5,1e-7],"project_id":null})"},
      {R"({"id":"a","title":"T","updated_at":"u"})",
       "missing field `messages` at line 1 column 39"},
      {R"({"id":"a","updated_at":"u","messages":[]})", "missing field `title` at line 1 column 41"},
      {R"({"id":"a","title":"T","messages":[]})", "missing field `updated_at` at line 1 column 36"},
      {R"({"id":"a","title":null,"updated_at":"u","messages":[]})",
       "invalid type: null, expected a string at line 1 column 22"},
      {R"({"id":"a","id":"b","title":"T","updated_at":"u","messages":[]})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","title":"T","updated_at":"u","messages":[]} x)",
       "trailing characters at line 1 column 55"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_and_write<Conversation>(c.text), c.expected) << c.text;
  }
}

TEST(ConversationRecords, IndexEntriesNeedIdAndTitleOnly) {
  // An absent updated_at becomes an empty text, but an explicit null is refused: the default
  // stands in for a missing key and not for a wrong type. Keys an index entry does not know, such
  // as messages, are skipped.
  const std::vector<ReadCase> cases = {
      {R"([{"id":"a","title":"T"}])",
       R"({"id":"a","title":"T","updated_at":"","project_id":null})"},
      {R"([{"id":"a","title":"T","updated_at":"u","project_id":null,"messages":[]}])",
       R"({"id":"a","title":"T","updated_at":"u","project_id":null})"},
      {R"([{"id":"a"}])", "missing field `title` at line 1 column 11"},
      {R"([{"id":"a","title":"T","updated_at":null}])",
       "invalid type: null, expected a string at line 1 column 40"},
  };
  for (const ReadCase& c : cases) {
    Result<std::vector<ConversationMeta>> read =
        json::read_text<std::vector<ConversationMeta>>(c.text);
    // Taking front() is fine because every row that reads successfully holds one entry.
    EXPECT_EQ(read ? json::write_record_compact(read->front()) : read.error(), c.expected)
        << c.text;
  }
}

TEST(ConversationRecords, HeaderSkipsMessagesButNeedsTheWholeFile) {
  // The messages come before updated_at here, so the reader has to step over the nested value
  // correctly to find the field behind it.
  EXPECT_EQ(
      read_and_write<ConversationHeader>(
          R"({"id":"a","title":"T","messages":[{"deep":[1,2,{"x":null}]}],"updated_at":"u"})"),
      R"({"id":"a","title":"T","updated_at":"u","project_id":null})");
  // Skipping the messages still means parsing them: text cut off inside the array is an error at
  // its last character, column 36, even though id and title were already read. A half-written file
  // therefore gives no header.
  EXPECT_EQ(read_and_write<ConversationHeader>(R"({"id":"a","title":"T","messages":[1,)"),
            "EOF while parsing a value at line 1 column 36");
}

// The argument as the dispatcher reads it, with its full failure text.
std::string save_argument(const json::Json& conversation) {
  // Kept in a local variable because spec points into it and is used until the arguments have been
  // extracted.
  const std::vector<CommandSpec> table = command_table();
  const auto spec = std::find_if(table.begin(), table.end(), [](const CommandSpec& s) {
    return s.name == "save_conversation";
  });
  CommandCall call;
  call.name = "save_conversation";
  call.args = {{"conversation", conversation}};
  // Only the argument reading runs here. The command itself is not called, so the helper needs
  // neither an app nor a folder.
  Result<CommandArgs> args = extract_args(*spec, call);
  return args ? json::write_record_compact(args->record<Conversation>("conversation"))
              : args.error();
}

TEST(ConversationRecords, ConversationArgumentAcceptsObjectsAndArraysOfFourOrFiveValues) {
  const std::string prefix = "invalid args `conversation` for command `save_conversation`: ";
  struct Case {
    json::Json value;
    std::string expected;
  };
  // An array must bring the four required values and may add project_id as the fifth. With 0, 3 or
  // 6 values it is refused, and the message names 5 elements in each case, although 4 are
  // accepted. An object lacking a field is reported by the field's name, without a column.
  const std::vector<Case> cases = {
      {json::Json::parse(
           R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":"p"})"),
       R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":"p"})"},
      {json::Json::parse(R"(["a","T","u",[]])"),
       R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":null})"},
      {json::Json::parse(R"(["a","T","u",[],"p"])"),
       R"({"id":"a","title":"T","updated_at":"u","messages":[],"project_id":"p"})"},
      {json::Json::parse(R"(["a","T","u"])"),
       prefix + "invalid length 3, expected struct Conversation with 5 elements"},
      {json::Json::parse(R"([])"),
       prefix + "invalid length 0, expected struct Conversation with 5 elements"},
      {json::Json::parse(R"(["a","T","u",[],"p",1])"),
       prefix + "invalid length 6, expected struct Conversation with 5 elements"},
      {json::Json::parse(R"({"id":"a","updated_at":"u","messages":[]})"),
       prefix + "missing field `title`"},
      {json::Json("x"), prefix + "invalid type: string \"x\", expected struct Conversation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_argument(c.value), c.expected) << c.value.dump();
  }
}

TEST(ConversationRecords, HistorySettingsArgumentTakesDefaultsAndRefusesWrongTypes) {
  // Every setting has a default, so an empty object is complete and an array may stop early:
  // [false] switches saving off and leaves dir at its default. A third array value is one too
  // many, whereas an unknown key in an object is ignored. A null or a text in place of a boolean
  // is refused rather than replaced by the default.
  const std::vector<ReadCase> cases = {
      {R"({})", R"({"save_history":true,"dir":""})"},
      {R"({"dir":"/x","other":1})", R"({"save_history":true,"dir":"/x"})"},
      {R"([false])", R"({"save_history":false,"dir":""})"},
      {R"([false,"/x"])", R"({"save_history":false,"dir":"/x"})"},
      {R"([false,"/x",1])", "invalid length 3, expected fewer elements in array"},
      {R"({"dir":null})", "invalid type: null, expected a string"},
      {R"({"save_history":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(3)", "invalid type: integer `3`, expected struct HistorySettings"},
  };
  for (const ReadCase& c : cases) {
    // The text is parsed first and then read as a value, the way an argument arrives, which is why
    // these failures show no line and column.
    Result<HistorySettings> read = json::read_value<HistorySettings>(json::Json::parse(c.text));
    EXPECT_EQ(read ? json::write_record_compact(*read) : read.error(), c.expected) << c.text;
  }
}

} // namespace
} // namespace quenbrix

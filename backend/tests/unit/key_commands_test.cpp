/*
 * Drives the commands that save, delete and describe the Scaleway key over an in-memory credential
 * store. Tests send a command through the harness and compare its compact JSON or error text, then
 * use the store's entries, counts and log to see what was touched.
 */
#include <gtest/gtest.h>

#include "secrets/key_commands.h"
#include "secrets/secrets.h"
#include "support/command_harness.h"
#include "support/memory_secrets.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::MemorySecrets;
using Op = MemoryCredentialStore::Op;

class KeyCommands : public ::testing::Test {
protected:
  MemorySecrets secrets;
  testing::CommandHarness harness;

  std::string run(const std::string& name, const std::string& args = "{}") {
    const testing::Answer answer = harness.call(name, json::Json::parse(args));
    return answer.resolved ? json::write_compact(answer.value) : "error: " + answer.failure();
  }
};

TEST(KeyHint, IsTheLastFiveCharactersCountedAsCodePoints) {
  // Counting bytes would cut characters in half: the last case keeps two four-byte characters and
  // "xyz", five code points in eleven bytes. A key of five characters or fewer is its own hint.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SCW123456", "23456"},
      {"abcd", "abcd"},
      {"abcde", "abcde"},
      {"abcdef", "bcdef"},
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94",
       "\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94"},
      {"key-\xF0\x9F\x94\x91\xF0\x9F\x94\x91xyz", "\xF0\x9F\x94\x91\xF0\x9F\x94\x91xyz"},
  };
  for (const auto& [key, hint] : cases) {
    EXPECT_EQ(key_hint(key), hint) << key;
  }
}

TEST_F(KeyCommands, ASavedKeyIsReportedOnlyAsAFlagAndItsLastFiveCharacters) {
  EXPECT_EQ(run("has_api_key"), "false");
  EXPECT_EQ(run("get_key_hint"), "null");
  EXPECT_EQ(run("save_api_key", R"({"key":"  scw-secret-98765 \n"})"), "null");
  // Spaces and the line break around the key are removed before it is stored.
  EXPECT_EQ(load_secrets()->scaleway_api_key, "scw-secret-98765");
  EXPECT_EQ(run("has_api_key"), "true");
  EXPECT_EQ(run("get_key_hint"), "\"98765\"");
  EXPECT_EQ(run("save_api_key", R"({"key":" abcd "})"), "null");
  EXPECT_EQ(run("get_key_hint"), "\"abcd\"");
}

TEST_F(KeyCommands, AKeyOfSpacesCountsAsNoKey) {
  EXPECT_EQ(run("save_api_key", R"({"key":"   "})"), "null");
  // A blank key is still written once, as a record whose key is empty, and is not refused.
  EXPECT_EQ(secrets->count(Op::write), 1);
  EXPECT_EQ(run("has_api_key"), "false");
  EXPECT_EQ(run("get_key_hint"), "null");
}

TEST_F(KeyCommands, DeletingTheKeyKeepsEveryOtherKeyAndTheEntry) {
  secrets->put("secrets", secrets_json(Secrets{"scw", "q", "l", "b", "o", "x", "i"}));
  EXPECT_EQ(run("delete_api_key"), "null");
  // The entry is rewritten with the first member blank and is not removed, because the other keys
  // live in the same record.
  EXPECT_EQ(secrets->get("secrets"), secrets_json(Secrets{"", "q", "l", "b", "o", "x", "i"}));
  EXPECT_EQ(run("has_api_key"), "false");
}

TEST_F(KeyCommands, StoreFailuresArePassedOnUnchanged) {
  secrets->put("secrets", secrets_json(Secrets{"scw", "", "", "", "", "", ""}));
  secrets->fail(Op::read, {CredentialErrorKind::no_storage, "no session bus"});
  const std::string text = "error: Couldn't access platform secure storage: no session bus";
  EXPECT_EQ(run("has_api_key"), text);
  EXPECT_EQ(run("get_key_hint"), text);
  // Saving and deleting read the whole record first, since they must keep its other members, so a
  // read failure stops them too.
  EXPECT_EQ(run("save_api_key", R"({"key":"k"})"), text);
  EXPECT_EQ(run("delete_api_key"), text);
  // When loading fails nothing is written.
  EXPECT_EQ(secrets->count(Op::write), 0);

  secrets->clear_failures();
  secrets->fail(Op::write, {CredentialErrorKind::platform_failure, "denied"});
  EXPECT_EQ(run("save_api_key", R"({"key":"k"})"),
            "error: Platform secure storage failure: denied");
  EXPECT_EQ(run("delete_api_key"), "error: Platform secure storage failure: denied");
  // A failed write must not change what later reads see, so the hint still comes from the old key.
  EXPECT_EQ(run("get_key_hint"), "\"scw\"");
}

TEST_F(KeyCommands, SaveApiKeyNeedsAStringKey) {
  EXPECT_EQ(run("save_api_key", R"({"key":null})"),
            "error: invalid args `key` for command `save_api_key`: invalid type: null, expected a "
            "string");
  EXPECT_EQ(run("save_api_key", "{}"),
            "error: invalid args `key` for command `save_api_key`: command save_api_key missing "
            "required key key");
  // The arguments are checked before the store is touched, so not even a read is logged.
  EXPECT_TRUE(secrets->log().empty());
}

} // namespace
} // namespace quenbrix

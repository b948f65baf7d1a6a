/*
 * Drives the get and set commands of the search and image settings sections through the command
 * harness, against a credential store held in memory. A set call splits its input: credentials go
 * to the store, trimmed, while the other members go to the settings file as they were sent. A get
 * call joins the two again, but answers empty texts for the credentials and only tells by a flag
 * whether one is stored. The order matters throughout: arguments are checked first, a set call
 * stores credentials before it touches the settings file, and a get call reads the file before the
 * store.
 */
#include <gtest/gtest.h>

#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "support/command_harness.h"
#include "support/memory_secrets.h"
#include "support/settings_fixture.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::MemorySecrets;
using testing::settings_file;
using testing::stored_settings;
using testing::TestApp;
using testing::write_settings;
using Op = MemoryCredentialStore::Op;

class SectionCommands : public ::testing::Test {
protected:
  // The memory store is declared before the harness, so it is constructed first and destroyed
  // last. The app pointer is initialised from the harness and therefore has to follow it.
  MemorySecrets secrets;
  testing::CommandHarness harness;
  std::shared_ptr<TestApp> app = harness.app;

  // Turns a call into one comparable text: the compact JSON of the value, or the failure text
  // after "error: ". Member order and spacing in the expected texts therefore count.
  std::string run(const std::string& name, const std::string& args = "{}") {
    const testing::Answer answer = harness.call(name, json::Json::parse(args));
    return answer.resolved ? json::write_compact(answer.value) : "error: " + answer.failure();
  }
};

TEST_F(SectionCommands, FirstStartAnswersEmptyTextsAndFalseFlags) {
  EXPECT_EQ(run("get_search_settings"),
            "{\"provider\":\"\",\"linkup_key\":\"\",\"staan_key\":\"\",\"url\":\"\",\"token\":\"\","
            "\"linkup_key_set\":false,\"staan_key_set\":false,\"token_set\":false}");
  EXPECT_EQ(run("get_image_settings"),
            "{\"provider\":\"\",\"bfl_key\":\"\",\"bfl_model\":\"\",\"ovh_key\":\"\",\"url\":\"\","
            "\"token\":\"\",\"model\":\"\",\"bfl_key_set\":false,\"ovh_key_set\":false,"
            "\"token_set\":false}");
  // Reading must not create the settings file; defaults are answered from memory.
  EXPECT_FALSE(std::filesystem::exists(settings_file(*app)));
}

TEST_F(SectionCommands, BlankCredentialsLeaveTheStoreUntouchedAndStoreTheSettings) {
  EXPECT_EQ(run("set_search_settings",
                R"({"settings":{"provider":" searxng ","url":" http://127.0.0.1:8888/ ",)"
                R"("linkup_key":"  ","staan_key":"","token":"\u3000"}})"),
            "null");
  EXPECT_EQ(run("set_image_settings",
                R"({"settings":{"provider":"custom","bfl_model":"flux","url":" http://u ",)"
                R"("model":"m","bfl_key":" ","ovh_key":"","token":"\t"}})"),
            "null");
  EXPECT_TRUE(secrets->log().empty());
  const AppSettings settings = stored_settings(*app);
  EXPECT_EQ(settings.search_provider, " searxng ");
  // Both sections send a member called url. The search one is stored as url and the image one as
  // image_url, just as the image section's model becomes image_model.
  EXPECT_EQ(settings.url, " http://127.0.0.1:8888/ ");
  EXPECT_EQ(settings.image_provider, "custom");
  EXPECT_EQ(settings.bfl_model, "flux");
  EXPECT_EQ(settings.image_url, " http://u ");
  EXPECT_EQ(settings.image_model, "m");
  EXPECT_EQ(run("get_search_settings"),
            "{\"provider\":\" searxng \",\"linkup_key\":\"\",\"staan_key\":\"\","
            "\"url\":\" http://127.0.0.1:8888/ \",\"token\":\"\",\"linkup_key_set\":false,"
            "\"staan_key_set\":false,\"token_set\":false}");
}

TEST_F(SectionCommands, ANewCredentialIsStoredTrimmedAndOnlyItsFlagComesBack) {
  // Secrets is filled by position: Scaleway, Staan, Linkup, BFL, OVH, the SearXNG token, then the
  // image token. Linkup and OVH start empty here, so each set call below fills one gap and must
  // leave the other members alone.
  secrets->put("secrets",
               secrets_json(Secrets{"K-scw", "K-staan", "", "K-bfl", "", "K-tok", "K-img"}));
  EXPECT_EQ(
      run("set_search_settings", R"({"settings":{"provider":"linkup","linkup_key":"  K-lk  "}})"),
      "null");
  EXPECT_EQ(load_secrets().value(),
            (Secrets{"K-scw", "K-staan", "K-lk", "K-bfl", "", "K-tok", "K-img"}));
  const std::string search = run("get_search_settings");
  EXPECT_EQ(search, "{\"provider\":\"linkup\",\"linkup_key\":\"\",\"staan_key\":\"\",\"url\":\"\","
                    "\"token\":\"\",\"linkup_key_set\":true,\"staan_key_set\":true,"
                    "\"token_set\":true}");

  EXPECT_EQ(run("set_image_settings", R"({"settings":{"provider":"ovh","ovh_key":" K-ovh "}})"),
            "null");
  EXPECT_EQ(load_secrets()->ovh_key, "K-ovh");
  EXPECT_EQ(load_secrets()->bfl_key, "K-bfl");
  EXPECT_EQ(load_secrets()->image_token, "K-img");
  const std::string image = run("get_image_settings");
  EXPECT_NE(image.find("\"ovh_key\":\"\""), std::string::npos) << image;
  EXPECT_NE(image.find("\"ovh_key_set\":true"), std::string::npos) << image;
  // No key value reaches the page.
  for (const std::string& answer : {search, image}) {
    // Each key in this test begins with K-, so one search for that prefix covers them all.
    EXPECT_EQ(answer.find("K-"), std::string::npos) << answer;
  }
}

// Members outside the two sections, such as about_you and history_dir, must survive both set
// calls. The file is compared as a whole with the pretty form of the starting settings, so a
// credential written into it under any name would show up as a difference.
TEST_F(SectionCommands, SettingsKeepOtherMembersAndNeverReceiveAKey) {
  AppSettings before;
  before.about_you = "me";
  before.history_dir = "/h";
  before.save_history = false;
  before.image_model = "keep";
  write_settings(*app, before);
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"linkup_key":"L","staan_key":"S",)"
                                       R"("token":"T"}})"),
            "null");
  // The model has to be sent again: a member left out of the object would be stored as empty text
  // and the file would differ.
  EXPECT_EQ(run("set_image_settings", R"({"settings":{"bfl_key":"B","ovh_key":"O","token":"I",)"
                                      R"("model":"keep"}})"),
            "null");
  AppSettings expected = before;
  const std::string file = testing::read_file(settings_file(*app));
  EXPECT_EQ(file, json::write_record_pretty(expected));
  EXPECT_EQ(load_secrets().value(), (Secrets{"", "S", "L", "B", "O", "T", "I"}));
}

// A set call replaces its section and does not merge into it. Members missing from the object
// become empty, so a caller has to send every setting it wants to keep. Credentials are the
// exception: a missing one leaves the stored key in place.
TEST_F(SectionCommands, AnObjectWithOnlyACredentialEmptiesTheOtherSettings) {
  AppSettings before;
  before.search_provider = "staan";
  before.url = "http://x";
  before.image_provider = "bfl";
  before.bfl_model = "flux";
  before.image_url = "http://i";
  before.image_model = "m";
  write_settings(*app, before);
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"staan_key":"q"}})"), "null");
  EXPECT_EQ(run("set_image_settings", R"({"settings":{"provider":"bfl"}})"), "null");
  const AppSettings after = stored_settings(*app);
  EXPECT_EQ(after.search_provider, "");
  EXPECT_EQ(after.url, "");
  EXPECT_EQ(after.image_provider, "bfl");
  EXPECT_EQ(after.bfl_model, "");
  EXPECT_EQ(after.image_url, "");
  EXPECT_EQ(after.image_model, "");
}

// The flags are accepted as input, so that a page can send back the object it received, but they
// are ignored. Sending linkup_key_set as false does not delete the key, and sending token_set as
// true does not make one appear.
TEST_F(SectionCommands, FlagsSentByThePageChangeNothing) {
  secrets->put("secrets", secrets_json(Secrets{"", "", "lk", "", "", "", "img"}));
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"linkup_key_set":false,"token_set":true}})"),
            "null");
  EXPECT_EQ(run("set_image_settings", R"({"settings":{"token_set":false,"ovh_key_set":true}})"),
            "null");
  // Only writes are counted here, since the flags must not cause a save.
  EXPECT_EQ(secrets->count(Op::write), 0);
  EXPECT_EQ(load_secrets().value(), (Secrets{"", "", "lk", "", "", "", "img"}));
  EXPECT_NE(run("get_search_settings")
                .find("\"linkup_key_set\":true,\"staan_key_set\":false,"
                      "\"token_set\":false"),
            std::string::npos);
  EXPECT_NE(run("get_image_settings")
                .find("\"bfl_key_set\":false,\"ovh_key_set\":false,"
                      "\"token_set\":true"),
            std::string::npos);
}

// The flags test the trimmed value, not mere presence. A stored no-break space (C2 A0) is as good
// as no key.
TEST_F(SectionCommands, ABlankStoredCredentialCountsAsNotStored) {
  secrets->put("secrets", secrets_json(Secrets{"", " ", "\t", "\n", "\xC2\xA0", " ", " "}));
  EXPECT_NE(run("get_search_settings")
                .find("\"linkup_key_set\":false,\"staan_key_set\":false,"
                      "\"token_set\":false"),
            std::string::npos);
  EXPECT_NE(run("get_image_settings")
                .find("\"bfl_key_set\":false,\"ovh_key_set\":false,"
                      "\"token_set\":false"),
            std::string::npos);
}

// A get call treats a failing store as one without keys: it still answers the settings, with false
// flags although all the keys are present. The page therefore cannot tell a locked store from an
// empty one by the flags.
TEST_F(SectionCommands, AFailingStoreHidesTheFlagsButNotTheSettings) {
  AppSettings before;
  before.search_provider = "searxng";
  before.url = "http://s";
  before.image_provider = "custom";
  before.image_url = "http://i";
  write_settings(*app, before);
  secrets->put("secrets", secrets_json(Secrets{"", "q", "l", "b", "o", "x", "i"}));
  secrets->fail(Op::read, {CredentialErrorKind::no_storage, "locked"});
  EXPECT_EQ(run("get_search_settings"),
            "{\"provider\":\"searxng\",\"linkup_key\":\"\",\"staan_key\":\"\",\"url\":\"http://s\","
            "\"token\":\"\",\"linkup_key_set\":false,\"staan_key_set\":false,\"token_set\":false}");
  EXPECT_NE(run("get_image_settings")
                .find("\"bfl_key_set\":false,\"ovh_key_set\":false,"
                      "\"token_set\":false"),
            std::string::npos);
  // Without a credential the store is not needed at all.
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"provider":"linkup"}})"), "null");
  EXPECT_EQ(stored_settings(*app).search_provider, "linkup");
}

// The credential is saved first, and a failure there ends the call before the settings file is
// written. Otherwise the file could name a provider whose key was never stored. The read and the
// write are made to fail in turn, because storing a key first loads the record it belongs to.
TEST_F(SectionCommands, AStoreFailureWithACredentialLeavesTheSettingsFileUntouched) {
  AppSettings before;
  before.search_provider = "staan";
  write_settings(*app, before);
  const std::string file = testing::read_file(settings_file(*app));
  secrets->fail(Op::read, {CredentialErrorKind::no_storage, "locked"});
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"provider":"linkup","linkup_key":"k"}})"),
            "error: Couldn't access platform secure storage: locked");
  // The read has to work again, or the second call would stop there and never reach the failing
  // write.
  secrets->clear_failures();
  secrets->fail(Op::write, {CredentialErrorKind::platform_failure, "denied"});
  EXPECT_EQ(run("set_image_settings", R"({"settings":{"provider":"bfl","bfl_key":"k"}})"),
            "error: Platform secure storage failure: denied");
  // Comparing the bytes also catches a rewrite that would leave equal settings in another layout.
  EXPECT_EQ(testing::read_file(settings_file(*app)), file);
}

// Column 9 is the digit in {"url": 1}, counted from 1. A get call stops at the file and never asks
// the store. A set call has already stored its credential when the file fails to read, so it
// reports an error although the new key is kept.
TEST_F(SectionCommands, AnUnreadableSettingsFileFailsGetBeforeTheStoreAndSetAfterStoring) {
  testing::write_file(settings_file(*app), "{\"url\": 1}");
  const std::string text = "invalid type: integer `1`, expected a string at line 1 column 9";
  EXPECT_EQ(run("get_search_settings"), "error: " + text);
  EXPECT_EQ(run("get_image_settings"), "error: " + text);
  EXPECT_TRUE(secrets->log().empty());
  EXPECT_EQ(run("set_search_settings", R"({"settings":{"token":"t"}})"), "error: " + text);
  EXPECT_EQ(run("set_image_settings", R"({"settings":{"token":"i"}})"), "error: " + text);
  EXPECT_EQ(load_secrets()->searxng_token, "t");
  EXPECT_EQ(load_secrets()->image_token, "i");
}

TEST_F(SectionCommands, ASettingsFileThatCannotBeWrittenFailsAfterTheKeyIsStored) {
  // A folder at the file's own path makes the settings impossible to save, whatever rights the
  // test runs with. Only the start of the error is checked, as its wording is not fixed here.
  std::filesystem::create_directories(settings_file(*app));
  const std::string answer = run("set_search_settings", R"({"settings":{"linkup_key":"l"}})");
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_EQ(load_secrets()->linkup_key, "l");
}

// Each bad argument must be refused before any side effect, which the empty log and the missing
// file prove after the loop. Null is not the same as a missing member: a text member may be left
// out, but null is a type error.
TEST_F(SectionCommands, ArgumentsAreCheckedBeforeAnythingIsReadOrWritten) {
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // The search section has eight members, five texts and three flags, so the array of nine is one
  // too long and the error names the length 9.
  const std::vector<Case> cases = {
      {"set_search_settings", "{}",
       "error: invalid args `settings` for command `set_search_settings`: command "
       "set_search_settings missing required key settings"},
      {"set_search_settings", R"({"settings":{"url":null}})",
       "error: invalid args `settings` for command `set_search_settings`: invalid type: null, "
       "expected a string"},
      {"set_search_settings", R"({"settings":{"token_set":"yes"}})",
       "error: invalid args `settings` for command `set_search_settings`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"set_search_settings", R"({"settings":"linkup"})",
       "error: invalid args `settings` for command `set_search_settings`: invalid type: string "
       "\"linkup\", expected struct SearchSettings"},
      {"set_search_settings", R"({"settings":["a","b","c","d","e",false,false,false,1]})",
       "error: invalid args `settings` for command `set_search_settings`: invalid length 9, "
       "expected fewer elements in array"},
      {"set_image_settings", R"({"settings":42})",
       "error: invalid args `settings` for command `set_image_settings`: invalid type: integer "
       "`42`, expected struct ImageSettings"},
      {"set_image_settings", R"({"settings":{"bfl_key":7}})",
       "error: invalid args `settings` for command `set_image_settings`: invalid type: integer "
       "`7`, expected a string"},
  };
  // All the cases share one fixture, so a single one that wrote something would spoil the checks
  // below.
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.command, c.args), c.expected) << c.args;
  }
  EXPECT_TRUE(secrets->log().empty());
  EXPECT_FALSE(std::filesystem::exists(settings_file(*app)));
}

// The position in the array decides the member, in the same order as the get answer. For the
// search section that is provider, linkup_key, staan_key, url, token and then the flags. The five
// elements here stop before the flags, which keep their defaults. Reordering the members would
// silently change what such an array means.
TEST_F(SectionCommands, ArrayFormIsReadInFieldOrderAndShorterArraysKeepDefaults) {
  EXPECT_EQ(run("set_search_settings", R"({"settings":["searxng","","","http://s"," tok "]})"),
            "null");
  EXPECT_EQ(stored_settings(*app).url, "http://s");
  EXPECT_EQ(load_secrets()->searxng_token, "tok");
  // The image order is provider, bfl_key, bfl_model, ovh_key, url, token, model and the three
  // flags, so the empty texts here stand for the credentials and leave them alone.
  EXPECT_EQ(run("set_image_settings",
                R"({"settings":["custom","","flux","","http://i","","m",false,false,false]})"),
            "null");
  EXPECT_EQ(stored_settings(*app).image_model, "m");
  EXPECT_EQ(stored_settings(*app).bfl_model, "flux");
}

} // namespace
} // namespace quenbrix

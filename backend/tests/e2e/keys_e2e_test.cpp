// The Scaleway key across restarts of the real program: stored in the Secret Service of the
// tests' session bus, never in the program's files or output, and moved there at start-up
// from the layouts of older versions.
#include <gtest/gtest.h>

#include <fstream>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

const char* const kService = "com.tervok.quenbrix";

class KeysTest : public AppTest {
protected:
  // The tests of one program share one keyring: each begins and ends without a Scaleway key.
  void SetUp() override {
    start();
    ASSERT_TRUE(session_->invoke("delete_api_key").ok);
  }
  void TearDown() override {
    if (!session_ || !session_->driver().has_session()) {
      start();
    }
    EXPECT_TRUE(session_->invoke("delete_api_key").ok);
    AppTest::TearDown();
  }

  // The value of an entry of the program's service, empty when there is none.
  std::string stored_entry(const std::string& user) {
    return TestWorld::get().bus().secret_tool({"lookup", "service", kService, "user", user});
  }

  void expect_nowhere_in_clear(const std::string& secret) {
    EXPECT_EQ(read_file_text(profile_.data_dir() / "settings.json").find(secret),
              std::string::npos);
    EXPECT_EQ(read_file_text(profile_.program_log()).find(secret), std::string::npos)
        << "the key reached the program's output";
  }
};

TEST_F(KeysTest, SavedKeyIsThereAfterARestartAndShowsOnlyItsLastFiveCharacters) {
  EXPECT_EQ(call("has_api_key"), false);
  EXPECT_EQ(call("get_key_hint"), nullptr);
  // The last five characters hold two that take more than one byte.
  const std::string key = "scw-e2e-0123456789-ab€dé";
  EXPECT_EQ(call("save_api_key", {{"key", " \t" + key + "  "}}), nullptr);

  restart();
  EXPECT_EQ(call("has_api_key"), true);
  EXPECT_EQ(call("get_key_hint"), "ab€dé");

  // One compact record of seven members in the credential store, the key trimmed.
  const std::string record = stored_entry("secrets");
  const nlohmann::ordered_json secrets = nlohmann::ordered_json::parse(record, nullptr, false);
  ASSERT_TRUE(secrets.is_object()) << record;
  std::vector<std::string> members;
  for (const auto& [name, value] : secrets.items()) {
    members.push_back(name);
  }
  EXPECT_EQ(members,
            (std::vector<std::string>{"scaleway_api_key", "staan_key", "linkup_key", "bfl_key",
                                      "ovh_key", "searxng_token", "image_token"}));
  EXPECT_EQ(secrets["scaleway_api_key"], key);
  EXPECT_EQ(secrets.dump(), record) << "written compact";

  session_->close();
  expect_nowhere_in_clear(key);
  for (const auto& item : fs::recursive_directory_iterator(profile_.home())) {
    if (item.is_regular_file()) {
      EXPECT_EQ(read_file_text(item.path()).find(key), std::string::npos) << item.path();
    }
  }
}

TEST_F(KeysTest, RemovedKeyStaysRemovedAfterARestart) {
  call("save_api_key", {{"key", "scw-e2e-removed-key-54321"}});
  EXPECT_EQ(call("delete_api_key"), nullptr);
  restart();
  EXPECT_EQ(call("has_api_key"), false);
  EXPECT_EQ(call("get_key_hint"), nullptr);
  EXPECT_EQ(call("check_connection"), "nokey");
}

TEST_F(KeysTest, ARecordStoredByAnotherToolIsReadAndThenReplacedBySaves) {
  session_->close();
  auto& bus = TestWorld::get().bus();
  bus.secret_tool({"clear", "service", kService, "user", "secrets"});
  bus.secret_tool({"store", "--label=by hand", "service", kService, "user", "secrets"},
                  R"({"extra":1,"scaleway_api_key":"  planted-key-abcde "})");

  start();
  EXPECT_EQ(call("get_key_hint"), "abcde");
  call("save_api_key", {{"key", "replaced-key-12345"}});
  EXPECT_EQ(call("get_key_hint"), "12345");
  restart();
  EXPECT_EQ(call("get_key_hint"), "12345") << "the saved key is the one read at the next start";
  const std::string items =
      bus.secret_tool({"search", "--all", "service", kService, "user", "secrets"});
  EXPECT_EQ(items.find("planted-key"), std::string::npos) << "the old key stays stored: " << items;
  const std::string record = stored_entry("secrets");
  EXPECT_EQ(record, R"({"scaleway_api_key":"replaced-key-12345","staan_key":"","linkup_key":"",)"
                    R"("bfl_key":"","ovh_key":"","searxng_token":"","image_token":""})");
}

TEST_F(KeysTest, StartUpMovesLegacyKeysIntoTheOneRecordAndEmptiesTheOldPlaces) {
  const Json search = call("get_search_settings");
  ASSERT_EQ(search.value("token_set", true), false)
      << "the tests' keyring already holds a SearXNG token";
  session_->close();

  // An older version kept the Scaleway key in an entry of its own and the SearXNG token in
  // the settings file.
  const std::string legacy_key = "scw-legacy-key-98765";
  const std::string legacy_token = "searx-legacy-token-4242";
  TestWorld::get().bus().secret_tool(
      {"store", "--label=old Quenbrix key", "service", kService, "user", "scaleway-api-key"},
      "  " + legacy_key + " ");
  ASSERT_EQ(stored_entry("scaleway-api-key"), "  " + legacy_key + " ");
  fs::create_directories(profile_.data_dir());
  {
    std::ofstream settings(profile_.data_dir() / "settings.json", std::ios::binary);
    settings << R"({"token": "  )" << legacy_token
             << R"( ", "about_you": "Keeps this", "save_history": false})";
  }

  start();
  EXPECT_EQ(call("has_api_key"), true);
  EXPECT_EQ(call("get_key_hint"), "98765");
  EXPECT_EQ(call("get_search_settings").value("token_set", false), true);
  EXPECT_EQ(stored_entry("scaleway-api-key"), "") << "the legacy entry is deleted";
  const nlohmann::json secrets = nlohmann::json::parse(stored_entry("secrets"), nullptr, false);
  EXPECT_EQ(secrets.value("scaleway_api_key", ""), legacy_key);
  EXPECT_EQ(secrets.value("searxng_token", ""), legacy_token);

  const nlohmann::json settings =
      nlohmann::json::parse(read_file_text(profile_.data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("token", "?"), "");
  EXPECT_EQ(settings.value("about_you", ""), "Keeps this");
  EXPECT_EQ(settings.value("save_history", true), false);
  session_->close();
  expect_nowhere_in_clear(legacy_key);
  expect_nowhere_in_clear(legacy_token);
}

} // namespace
} // namespace quenbrix::e2e

/*
 * Tests migrate_keys, which gathers keys from separate credential entries and from fields of
 * settings.json into the single "secrets" record. A stored key that is not blank wins over an old
 * entry, and an old entry wins over a settings field. Old copies go only after the record is
 * safely held, so a failed save leaves them in place. Tests prepare the store and the settings
 * file, run the migration, and compare the entries, the operation log and the file's text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "settings/key_migration.h"
#include "support/memory_secrets.h"
#include "support/settings_fixture.h"
#include "support/test_app.h"
#include "text/unicode_text.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using testing::MemorySecrets;
using testing::TestApp;
using Op = MemoryCredentialStore::Op;

// Listed in the order the migration reads them; the log comparisons below depend on it.
const char* const kLegacyUsers[] = {"scaleway-api-key", "staan-api-key", "bfl-api-key",
                                    "searxng-token", "image-endpoint-token"};

// The members set here are not keys, so a rewrite that lost one of them would show in the file
// comparison. The four key fields stay blank for the tests to fill.
AppSettings settings_with_keys() {
  AppSettings settings;
  settings.search_provider = "searxng";
  settings.url = "http://127.0.0.1:8888";
  settings.image_provider = "custom";
  settings.image_url = "http://127.0.0.1:7860";
  settings.image_model = "sdxl";
  settings.bfl_model = "flux-pro";
  settings.save_history = false;
  settings.history_dir = "/tmp/h";
  settings.about_you = "me";
  settings.custom_instructions = "short";
  settings.auto_memory = false;
  settings.workspace_dir = "/tmp/w";
  return settings;
}

// One row of the table: the state before the migration and the state expected after it. An absent
// `stored` means that there is no "secrets" entry at all, which differs from an entry with blank
// members.
struct MigrationCase {
  std::string name;
  std::optional<Secrets> stored;
  std::map<std::string, std::string> legacy;
  // Values for staan_key, token, bfl_key, image_token of settings.json; none: no file.
  std::optional<std::array<std::string, 4>> settings_keys;
  Secrets expected;
  // False also means that the stored text must remain byte for byte, not merely hold equal keys.
  bool secrets_written;
};

// Sets a single member by pointer on a copy of base: with(&Secrets::bfl_key, "b") is a record with
// just that key.
Secrets with(std::string Secrets::*member, std::string value, Secrets base = {}) {
  base.*member = std::move(value);
  return base;
}

TEST(MigrateKeys, CopiesLegacyKeysIntoBlankMembersOnlyThenRemovesTheOldLayout) {
  // Secrets are listed by position, and the settings fields in an order of their own: {"q", "x",
  // "b", "i"} fills the second, sixth, fourth and seventh members. The third and fifth have no old
  // source, so they hold a value only if it was stored before.
  const std::vector<MigrationCase> cases = {
      {"nothing anywhere", std::nullopt, {}, std::nullopt, {}, false},
      {"legacy scaleway entry",
       std::nullopt,
       {{"scaleway-api-key", "  sk-1  "}},
       std::nullopt,
       with(&Secrets::scaleway_api_key, "sk-1"),
       true},
      {"stored key wins over legacy entry",
       with(&Secrets::scaleway_api_key, "kept"),
       {{"scaleway-api-key", "dropped"}},
       std::nullopt,
       with(&Secrets::scaleway_api_key, "kept"),
       false},
      {"blank legacy entry", std::nullopt, {{"staan-api-key", "   "}}, std::nullopt, {}, false},
      {"every legacy entry",
       std::nullopt,
       {{"scaleway-api-key", "s"},
        {"staan-api-key", "q"},
        {"bfl-api-key", "b"},
        {"searxng-token", "x"},
        {"image-endpoint-token", "i"}},
       std::nullopt,
       Secrets{"s", "q", "", "b", "", "x", "i"},
       true},
      {"settings token",
       std::nullopt,
       {},
       std::array<std::string, 4>{"", " tok ", "", ""},
       with(&Secrets::searxng_token, "tok"),
       true},
      {"legacy entry wins over settings field",
       std::nullopt,
       {{"bfl-api-key", "from-entry"}},
       std::array<std::string, 4>{"", "", "from-settings", ""},
       with(&Secrets::bfl_key, "from-entry"),
       true},
      {"stored key wins over settings field",
       with(&Secrets::staan_key, "stored"),
       {},
       std::array<std::string, 4>{"plain", "", "", ""},
       with(&Secrets::staan_key, "stored"),
       false},
      {"blank stored member is filled",
       with(&Secrets::image_token, "  "),
       {},
       std::array<std::string, 4>{"", "", "", "img"},
       with(&Secrets::image_token, "img"),
       true},
      {"settings file without keys is not rewritten",
       std::nullopt,
       {},
       std::array<std::string, 4>{"", "", "", ""},
       {},
       false},
      {"blank settings field is not a key",
       std::nullopt,
       {},
       std::array<std::string, 4>{" ", "", "\t", ""},
       {},
       false},
      {"all four settings fields, other keys kept",
       Secrets{"scw", "", "linkup", "", "ovh", "", ""},
       {},
       std::array<std::string, 4>{"q", "x", "b", "i"},
       Secrets{"scw", "q", "linkup", "b", "ovh", "x", "i"},
       true},
  };
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so neither entries nor counts carry over from the one before.
    MemorySecrets secrets;
    TestApp app;
    if (c.stored) {
      secrets->put("secrets", secrets_json(*c.stored));
    }
    for (const auto& [user, value] : c.legacy) {
      secrets->put(user, value);
    }
    AppSettings before = settings_with_keys();
    if (c.settings_keys) {
      before.staan_key = (*c.settings_keys)[0];
      before.token = (*c.settings_keys)[1];
      before.bfl_key = (*c.settings_keys)[2];
      before.image_token = (*c.settings_keys)[3];
      testing::write_settings(app, before);
    }

    migrate_keys(app);

    EXPECT_EQ(*load_secrets(), c.expected);
    std::map<std::string, std::string> remaining;
    // The record exists afterwards if it was there before or was written now. Its text is the
    // merged record in the second case and the untouched original otherwise.
    if (c.stored || c.secrets_written) {
      remaining["secrets"] = secrets_json(c.secrets_written ? c.expected : *c.stored);
    }
    EXPECT_EQ(secrets->entries(), remaining);
    // Several keys still make a single write, and a row that gains no key makes none.
    EXPECT_EQ(secrets->count(Op::write), c.secrets_written ? 1 : 0);
    // Each old entry is removed, including a blank one and one that lost to a stored key.
    EXPECT_EQ(secrets->count(Op::remove), static_cast<int>(c.legacy.size()));

    const std::filesystem::path file = testing::settings_file(app);
    // The migration must not create a settings file where there was none.
    if (!c.settings_keys) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    // Blank is judged after trimming, so " " and "\t" do not count as keys.
    const bool had_keys = std::any_of(c.settings_keys->begin(), c.settings_keys->end(),
                                      [](const std::string& v) { return !text::trim(v).empty(); });
    // With at least one key in the file, all four fields are expected blank, even one that lost to
    // a stored key. Without any, the file must keep its exact text, odd spaces included.
    AppSettings after = settings_with_keys();
    if (!had_keys) {
      after = before;
    }
    EXPECT_EQ(testing::read_file(file), json::write_record_pretty(after));
  }
}

TEST(MigrateKeys, AfterAMigrationTheNextStartChangesNothing) {
  MemorySecrets secrets;
  TestApp app;
  secrets->put("searxng-token", "x");
  AppSettings settings = settings_with_keys();
  settings.bfl_key = "b";
  testing::write_settings(app, settings);
  migrate_keys(app);
  const std::string file_after_first = testing::read_file(testing::settings_file(app));

  // A new process: a fresh cache over the same entries.
  auto restarted = std::make_shared<MemoryCredentialStore>();
  for (const auto& [user, value] : secrets->entries()) {
    // Putting entries in directly does not appear in the store's log, so the log compared below
    // starts with the migration's own reads.
    restarted->put(user, value);
  }
  install_credential_store(restarted);
  migrate_keys(app);
  // A later start still looks for each old entry, but finds none and therefore neither writes nor
  // deletes.
  std::vector<std::string> expected_log = {"read secrets"};
  for (const char* user : kLegacyUsers) {
    expected_log.push_back(std::string("read ") + user);
  }
  EXPECT_EQ(restarted->log(), expected_log);
  EXPECT_EQ(restarted->count(Op::write), 0);
  EXPECT_EQ(testing::read_file(testing::settings_file(app)), file_after_first);
}

TEST(MigrateKeys, SavesBeforeDeletingAndDeletesInTheOrderRead) {
  MemorySecrets secrets;
  TestApp app;
  // Put in against the reading order, so the expected deletions show that they follow the order of
  // reading and not of insertion.
  secrets->put("image-endpoint-token", "i");
  secrets->put("scaleway-api-key", "s");
  migrate_keys(app);
  std::vector<std::string> expected = {"read secrets"};
  for (const char* user : kLegacyUsers) {
    expected.push_back(std::string("read ") + user);
  }
  // The write comes before the first deletion. A stop in between then leaves a key in two places
  // instead of none.
  expected.push_back("write secrets");
  expected.push_back("delete scaleway-api-key");
  expected.push_back("delete image-endpoint-token");
  EXPECT_EQ(secrets->log(), expected);
}

TEST(MigrateKeys, AFailedSaveLeavesEntriesAndSettingsExactlyAsTheyWere) {
  const std::vector<CredentialError> failures = {
      {CredentialErrorKind::no_storage, "locked"},
      {CredentialErrorKind::platform_failure, "broken"},
  };
  // Both kinds of store failure have to leave the same untouched state.
  for (const CredentialError& failure : failures) {
    MemorySecrets secrets;
    TestApp app;
    secrets->put("scaleway-api-key", "s");
    AppSettings settings = settings_with_keys();
    settings.token = "t";
    // Kept as text, so that the later comparison would notice even a rewrite with equal values.
    const std::string file = json::write_record_pretty(settings);
    testing::write_file(testing::settings_file(app), file);
    secrets->fail(Op::write, failure);

    migrate_keys(app);

    EXPECT_EQ(secrets->get("scaleway-api-key"), "s");
    EXPECT_EQ(secrets->count(Op::remove), 0);
    EXPECT_EQ(testing::read_file(testing::settings_file(app)), file);
    // The merged keys must not linger in memory after the failed save, or later reads would report
    // keys that are not in the record.
    EXPECT_EQ(*load_secrets(), Secrets{});
  }
}

TEST(MigrateKeys, ARecordOverTheSizeLimitIsNotSavedAndNothingIsRemoved) {
  MemorySecrets secrets;
  TestApp app;
  // No failure is injected here; the length of the key alone makes the save fail.
  secrets->put("scaleway-api-key", std::string(1200, 'k'));
  migrate_keys(app);
  // The one entry left is the old one, so no partial "secrets" entry was created.
  EXPECT_EQ(secrets->entries().size(), 1u);
  EXPECT_EQ(secrets->count(Op::remove), 0);
}

TEST(MigrateKeys, WhenSecretsCannotBeLoadedNothingElseHappens) {
  MemorySecrets secrets;
  TestApp app;
  // The byte 0xFF is not UTF-8, so loading fails outright. A value that is readable text of the
  // wrong shape is treated differently, as a later test shows.
  secrets->put("secrets", "\xFF");
  secrets->put("scaleway-api-key", "s");
  AppSettings settings = settings_with_keys();
  settings.token = "t";
  const std::string file = json::write_record_pretty(settings);
  testing::write_file(testing::settings_file(app), file);

  migrate_keys(app);

  // A single read: the old entries are not even looked at, because merging without the stored
  // record could overwrite keys it holds.
  EXPECT_EQ(secrets->log(), std::vector<std::string>{"read secrets"});
  EXPECT_EQ(testing::read_file(testing::settings_file(app)), file);
}

TEST(MigrateKeys, UnreadableOrUndeletableLegacyEntriesAreSkipped) {
  MemorySecrets secrets;
  TestApp app;
  // 0xC3 opens a two-byte sequence that never continues, so this value cannot be read as text.
  secrets->put("staan-api-key", "\xC3");
  secrets->put("bfl-api-key", "b");
  // The third argument limits the failure to one entry; the others still read normally.
  secrets->fail(Op::read, {CredentialErrorKind::platform_failure, "x"}, "searxng-token");
  secrets->put("searxng-token", "x");
  secrets->put("image-endpoint-token", "i");
  secrets->fail(Op::remove, {CredentialErrorKind::platform_failure, "x"}, "image-endpoint-token");

  migrate_keys(app);

  Secrets expected;
  expected.bfl_key = "b";
  expected.image_token = "i";
  // One bad entry does not stop the rest. The image token counts as migrated although its old
  // entry could not be deleted.
  EXPECT_EQ(*load_secrets(), expected);
  const auto entries = secrets->entries();
  // Entries that could not be read stay where they are, since deleting them would lose a key that
  // was never copied.
  EXPECT_EQ(entries.count("staan-api-key"), 1u);
  EXPECT_EQ(entries.count("searxng-token"), 1u);
  EXPECT_EQ(entries.count("image-endpoint-token"), 1u);
  EXPECT_EQ(entries.count("bfl-api-key"), 0u);
  const std::vector<std::string> log = secrets->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "delete staan-api-key"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "delete searxng-token"), 0);
}

TEST(MigrateKeys, AMalformedSettingsFileIsLeftAloneWhileEntriesAreMigrated) {
  MemorySecrets secrets;
  TestApp app;
  secrets->put("bfl-api-key", "b");
  // The text breaks off after a comma, so it does not parse. Its token is not migrated, and the
  // file has to stay as it is.
  const std::string malformed = "{\"token\": \"t\",";
  testing::write_file(testing::settings_file(app), malformed);

  migrate_keys(app);

  EXPECT_EQ(load_secrets()->bfl_key, "b");
  EXPECT_EQ(secrets->get("bfl-api-key"), std::nullopt);
  EXPECT_EQ(testing::read_file(testing::settings_file(app)), malformed);
}

TEST(MigrateKeys, WithoutADataFolderEntriesAreStillMigrated) {
  MemorySecrets secrets;
  TestApp app;
  // Without a data folder there is no settings file to read, but the credential entries do not
  // depend on it.
  app.forget_data_dir();
  secrets->put("scaleway-api-key", "s");
  migrate_keys(app);
  EXPECT_EQ(load_secrets()->scaleway_api_key, "s");
  EXPECT_EQ(secrets->get("scaleway-api-key"), std::nullopt);
}

TEST(MigrateKeys, AnUnreadableSecretsValueIsReplacedByTheMigratedKeys) {
  // The unreadable value counts as the empty record, so migrated keys overwrite it.
  MemorySecrets secrets;
  TestApp app;
  // Valid JSON, but with a number where a string belongs. Unlike bytes that are not UTF-8, this
  // does not stop the migration.
  secrets->put("secrets", "{\"linkup_key\": 7}");
  secrets->put("scaleway-api-key", "s");
  migrate_keys(app);
  // The whole old text is replaced, so nothing of its linkup_key value remains.
  EXPECT_EQ(secrets->get("secrets"), secrets_json(with(&Secrets::scaleway_api_key, "s")));
}

TEST(MigrateKeys, TheSettingsRewriteKeepsChangesMadeAfterTheFirstRead) {
  MemorySecrets secrets;
  TestApp app;
  AppSettings settings = settings_with_keys();
  settings.token = "t";
  const std::filesystem::path file = testing::settings_file(app);
  testing::write_settings(app, settings);
  // Another writer changes the file after the settings step has read it.
  secrets->after = [&](Op op, const std::string& user) {
    // This moment lies between the first read of the settings and their rewrite, since the keys
    // are saved before the old fields are cleared. The changed file still holds the token "t".
    if (op == Op::write && user == "secrets") {
      AppSettings changed = settings;
      changed.about_you = "changed meanwhile";
      testing::write_file(file, json::write_record_pretty(changed));
    }
  };
  migrate_keys(app);
  Result<AppSettings> after = load_settings(app);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->token, "");
  // The rewrite has to read the file again and blank only the keys. Writing back the first copy
  // would restore the old about_you text.
  EXPECT_EQ(after->about_you, "changed meanwhile");
  EXPECT_EQ(load_secrets()->searxng_token, "t");
}

} // namespace
} // namespace quenbrix

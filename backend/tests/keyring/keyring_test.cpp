/*
 * Tests the credential store against a real Secret Service, and the key handling built on it. The
 * fixture installs a fresh store and empties the known entries around each of its tests. What the
 * store did is then checked from outside: `lookup` asks secret-tool, and `probe` runs a separate
 * process that shares nothing but the keyring. Cases that need a broken or locked service run in a
 * nested keyring, so the one used by the other tests stays usable. `main` refuses to start outside
 * the sandbox.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "secret_service_errors.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"
#include "settings/app_settings.h"
#include "settings/key_migration.h"
#include "support/test_app.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

// The entries the fixture deletes before and after a test. A test that writes under another user
// name has to add it here, or its item stays behind for later tests.
const std::array<const char*, 7> kUsers = {
    "secrets",       "scaleway-api-key",     "staan-api-key", "bfl-api-key",
    "searxng-token", "image-endpoint-token", "probe"};

struct ShellResult {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot be taken
  // for a success.
  int status = -1;
  std::string output;
};

// Runs a shell command; gives its exit status and output, with or without its standard error.
ShellResult shell(const std::string& command, bool with_errors = false) {
  ShellResult result;
  // The redirection is added at the end of the text, so in a pipeline it applies to the last
  // program.
  FILE* pipe = popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  // The output is read to its end before `pclose`, so the command is not cut off while still
  // writing. Appending by length keeps zero bytes.
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), read);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Makes one shell word of any text without zero bytes. A single quote closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// What another program (or an older version) sees in the keyring.
ShellResult lookup(const std::string& user) {
  return shell("secret-tool lookup service com.tervok.quenbrix user " + quoted(user));
}

void store_with_secret_tool(const std::string& user, const std::string& value) {
  // `printf %s` adds no newline, so the stored value is exactly `value`. The status checked is
  // that of secret-tool, the last program of the pipeline.
  ASSERT_EQ(shell("printf %s " + quoted(value) +
                  " | secret-tool store --label=legacy service com.tervok.quenbrix user " +
                  quoted(user))
                .status,
            0);
}

// The arguments reach the shell as they are, so callers quote JSON themselves. The exit status is
// dropped because the probe exits 0 for errors too; its "ok" or "error" prefix tells them apart.
std::string probe(const std::string& arguments) {
  return shell(std::string(QUENBRIX_KEYRING_PROBE) + " " + arguments).output;
}

// A second private keyring, independent of the one this binary runs in.
std::string in_fresh_keyring(const std::string& option, const std::string& script) {
  // The script is quoted into one argument, so its lines run in one shell and share one keyring.
  // `option` is left unquoted so that an empty one adds no argument.
  return shell("env -u QUENBRIX_KEYRING_SANDBOX " + std::string(QUENBRIX_WITH_KEYRING) + " " +
               option + " sh -c " + quoted(script))
      .output;
}

// Gives each test a new store over emptied entries. Both hooks call `clear` while a store is
// installed, because it deletes through `credential_store()`: after installing in SetUp, before
// removing in TearDown.
class SecretService : public ::testing::Test {
protected:
  void SetUp() override {
    install_credential_store(make_secret_service_store());
    clear();
  }
  void TearDown() override {
    clear();
    install_credential_store(nullptr);
  }
  static void clear() {
    // Results are ignored, since most entries do not exist at this point and deleting a missing
    // one is reported as an error.
    for (const char* user : kUsers) {
      (void)credential_store()->delete_entry(user);
    }
  }
  CredentialStore& store() { return *credential_store(); }
};

// Writes the same entry twice and expects one item holding the second value. A store that added an
// item per write would still pass the lookup, so the items are counted as well.
TEST_F(SecretService, AnEntryIsOneItemWithServiceAndUserAttributesHoldingTheText) {
  ASSERT_TRUE(store().write_entry("secrets", "{\"a\":\"first\"}").ok());
  ASSERT_TRUE(store().write_entry("secrets", "{\"a\":\"second\"}").ok());
  const ShellResult found = lookup("secrets");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.output, "{\"a\":\"second\"}");
  // Standard error is included because secret-tool prints the attributes there and the secrets on
  // standard output.
  const std::string items =
      shell("secret-tool search --all service com.tervok.quenbrix user secrets", true).output;
  EXPECT_NE(items.find("attribute.service = com.tervok.quenbrix"), std::string::npos) << items;
  EXPECT_NE(items.find("attribute.user = secrets"), std::string::npos) << items;
  std::size_t count = 0;
  for (std::size_t at = items.find("secret = "); at != std::string::npos;
       at = items.find("secret = ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << items;
}

TEST_F(SecretService, AMissingEntryIsToldApartFromOtherFailures) {
  CredentialResult<std::string> read = store().read_entry("probe");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, CredentialErrorKind::no_entry);
  EXPECT_EQ(read.error().text(), "No matching entry found in secure storage");
  // Deleting what is not there gives the same error kind as reading it.
  EXPECT_EQ(store().delete_entry("probe").error().kind, CredentialErrorKind::no_entry);

  // A newline, a two-byte and a four-byte UTF-8 character, and double quotes must come back
  // unchanged.
  const std::string text = "line one\nl\xC3\xA9gende \xF0\x9F\x94\x91 \"quoted\"";
  ASSERT_TRUE(store().write_entry("probe", text).ok());
  EXPECT_EQ(store().read_entry("probe").value(), text);
  EXPECT_TRUE(store().delete_entry("probe").ok());
  EXPECT_TRUE(store().read_entry("probe").missing());
  // Asks the keyring itself, so a store that merely forgot the value on its own side would fail
  // here.
  EXPECT_NE(lookup("probe").status, 0);
}

TEST_F(SecretService, ItemsStoredByOtherProgramsAreFound) {
  store_with_secret_tool("probe", "from secret-tool");
  // secret-tool stores under its own label, so this holds as long as items are found by service
  // and user.
  EXPECT_EQ(store().read_entry("probe").value(), "from secret-tool");
}

TEST_F(SecretService, AWriteReplacesTheValueAnotherProgramStoredForTheEntry) {
  store_with_secret_tool("secrets", "{\"scaleway_api_key\":\"scw-old-by-hand\"}");
  ASSERT_TRUE(store().write_entry("secrets", "{\"a\":\"new\"}").ok());
  // Searching for all items shows a leftover that a plain lookup, which returns one value, could
  // hide.
  const std::string items =
      shell("secret-tool search --all service com.tervok.quenbrix user secrets", true).output;
  EXPECT_EQ(items.find("scw-old-by-hand"), std::string::npos) << "the old value is kept: " << items;
  EXPECT_EQ(lookup("secrets").output, "{\"a\":\"new\"}");
  EXPECT_EQ(store().read_entry("secrets").value(), "{\"a\":\"new\"}");
}

TEST_F(SecretService, StoredBytesThatAreNotUtf8FailEveryLoadWithTheEncodingText) {
  // Stands for another program's schema: a different name with the same two attributes. The rest
  // of the structure is zeroed, and the empty third attribute ends the list.
  static const SecretSchema generic = [] {
    SecretSchema s{};
    s.name = "org.example.Other";
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  // The five bytes are FF, FE, an opening brace, zero and a closing brace. The length is given
  // because the zero byte would end a C string early, and FF never occurs in UTF-8.
  SecretValue* value = secret_value_new("\xFF\xFE{\x00}", 5, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&generic, SECRET_COLLECTION_DEFAULT, "bytes", value,
                                                nullptr, &error, "service", "com.tervok.quenbrix",
                                                "user", "secrets", nullptr));
  secret_value_unref(value);
  EXPECT_EQ(store().read_entry("secrets").error().kind, CredentialErrorKind::bad_encoding);
  EXPECT_EQ(load_secrets().error(), "Data is not UTF-8 encoded");
  // Saving one key fails as well: the unreadable record is reported, not silently replaced by a
  // new one.
  EXPECT_EQ(store_scaleway_key("k").error(), "Data is not UTF-8 encoded");
}

TEST_F(SecretService, SecretsAreKeptAsCompactJsonAndReadBackByANewProcess) {
  ASSERT_TRUE(store_scaleway_key("  scw-1 ").ok());
  ASSERT_TRUE(store_search_keys("lk", "", "tok").ok());
  ASSERT_TRUE(store_image_keys("", "ovh\xC3\xA9", "").ok());
  // The three saves add up in one record. The fields are given by position, which is not the order
  // of the calls, and the spaces around the first key are gone.
  const Secrets expected{"scw-1", "", "lk", "", "ovh\xC3\xA9", "tok", ""};
  EXPECT_EQ(lookup("secrets").output, secrets_json(expected));
  // Another process with its own cache sees the same record.
  EXPECT_EQ(probe("read secrets"), "ok " + secrets_json(expected) + "\n");
  // A new store in this process too, so the load does not depend on what the previous one held.
  install_credential_store(make_secret_service_store());
  EXPECT_EQ(load_secrets().value(), expected);
}

TEST_F(SecretService, AValueOverTheLimitNeverReachesTheKeyring) {
  ASSERT_TRUE(store_scaleway_key("kept").ok());
  Secrets too_long;
  // The key is 1281 - 116 = 1165 characters, or 2330 bytes as UTF-16, which alone is under 2560.
  // The save must fail all the same, so the limit applies to the whole record with the JSON around
  // the key. 1281 characters would take 2562 bytes.
  too_long.linkup_key = std::string(1281 - 116, 'x');
  EXPECT_EQ(save_secrets(too_long).error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // The refused save leaves the earlier record untouched.
  EXPECT_EQ(lookup("secrets").output, secrets_json(Secrets{"kept", "", "", "", "", "", ""}));
}

TEST_F(SecretService, MigrationMovesLegacyItemsAndSettingsKeysIntoTheRecord) {
  // Each source covers one case: a value to be trimmed, one that also exists in the settings, and
  // a blank one. The image token comes from the settings alone.
  store_with_secret_tool("scaleway-api-key", " scw-legacy ");
  store_with_secret_tool("bfl-api-key", "bfl-legacy");
  store_with_secret_tool("searxng-token", "   ");
  testing::TestApp app;
  AppSettings settings;
  settings.bfl_key = "bfl-from-settings";
  settings.image_token = "img-from-settings";
  settings.url = "http://127.0.0.1:8888";
  testing::write_file(app.data_dir() / "settings.json", json::write_record_pretty(settings));

  migrate_keys(app);

  // The old keyring item wins over the settings for the key present in both, and the blank token
  // leaves its field empty.
  EXPECT_EQ(lookup("secrets").output,
            secrets_json(Secrets{"scw-legacy", "", "", "bfl-legacy", "", "", "img-from-settings"}));
  // Old items are gone afterwards, the blank one included, while in the settings the keys are
  // emptied and the unrelated URL is kept.
  for (const char* user : {"scaleway-api-key", "bfl-api-key", "searxng-token"}) {
    EXPECT_NE(lookup(user).status, 0) << user;
  }
  const AppSettings after = load_settings(app).value();
  EXPECT_EQ(after.bfl_key, "");
  EXPECT_EQ(after.image_token, "");
  EXPECT_EQ(after.url, "http://127.0.0.1:8888");
}

TEST_F(SecretService, ASavedKeyIsThereAfterARestart) {
  // Each line is a new process, so what one saved can reach the next through the keyring alone.
  // The lines depend on their order: save, read back, delete, find nothing.
  EXPECT_EQ(probe("command save_api_key '{\"key\":\" scw-restart-12345 \"}'"), "ok null\n");
  EXPECT_EQ(probe("command has_api_key"), "ok true\n");
  // The hint for this key is its last five characters.
  EXPECT_EQ(probe("command get_key_hint"), "ok \"12345\"\n");
  EXPECT_EQ(probe("command delete_api_key"), "ok null\n");
  EXPECT_EQ(probe("command has_api_key"), "ok false\n");
  EXPECT_EQ(probe("command get_key_hint"), "ok null\n");
}

TEST_F(SecretService, WithoutASessionBusTheStoreCannotBeAccessed) {
  // The changed environment applies to the child process alone. First the bus address names a
  // socket that does not exist; below, there is neither an address nor a display from which a bus
  // could be started.
  EXPECT_EQ(shell("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus " +
                  std::string(QUENBRIX_KEYRING_PROBE) + " command has_api_key")
                .output,
            "error Couldn't access platform secure storage: Could not connect: No such file or "
            "directory\n");
  EXPECT_EQ(shell("env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY " +
                  std::string(QUENBRIX_KEYRING_PROBE) + " command has_api_key")
                .output,
            "error Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 "
            "$DISPLAY\n");
}

TEST_F(SecretService, WithNothingServingSecretsTheStoreCannotBeAccessed) {
  // Here the bus itself can be reached, but nothing on it offers the secrets service, which gives
  // a different message than a missing bus.
  EXPECT_EQ(
      in_fresh_keyring("--no-daemon", std::string(QUENBRIX_KEYRING_PROBE) + " command has_api_key"),
      "error Couldn't access platform secure storage: The name org.freedesktop.secrets was "
      "not provided by any .service files\n");
}

TEST_F(SecretService, ALockedKeyringIsNotMistakenForMissingKeys) {
  const std::string probe_path = QUENBRIX_KEYRING_PROBE;
  // Saves a key, locks the collection over D-Bus, then reads and saves again. The reply to the
  // lock call is discarded, so the output is three answers: one success and two errors. Answering
  // "false" to the read would make a locked key look like one never saved.
  const std::string output = in_fresh_keyring(
      "", probe_path + " command save_api_key '{\"key\":\"scw-locked\"}'\n" +
              "gdbus call --session --dest org.freedesktop.secrets --object-path "
              "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
              "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n" +
              probe_path + " command has_api_key\n" + probe_path +
              " command save_api_key '{\"key\":\"other\"}'\n");
  const std::string locked =
      "error Couldn't access platform secure storage: the keyring holding the entry is locked\n";
  EXPECT_EQ(output, "ok null\n" + locked + locked);
}

TEST_F(SecretService, WithNoKeyringToStoreIntoASaveFailsAndNothingIsFound) {
  const std::string probe_path = QUENBRIX_KEYRING_PROBE;
  // Reading and saving differ here: a search with no collection finds nothing and answers false,
  // while a save needs a collection to put the item in and fails.
  const std::string output =
      in_fresh_keyring("--no-login-keyring", probe_path + " command has_api_key\n" + probe_path +
                                                 " command save_api_key '{\"key\":\"k\"}'\n");
  EXPECT_EQ(output, "ok false\nerror Couldn't access platform secure storage: Object does not "
                    "exist at path \xE2\x80\x9C/org/freedesktop/secrets/collection/login"
                    "\xE2\x80\x9D\n");
}

// Uses hand-made errors and no fixture, so it needs no keyring service. The same domain can lead
// to different kinds, so the code has to be looked at too. Remote errors lose their technical
// prefix: "GDBus.Error:org.example.Odd: odd answer" becomes "odd answer".
TEST(SecretServiceErrors, FailuresAreSortedIntoTheStoreKinds) {
  struct Case {
    GQuark domain;
    int code;
    std::string message;
    CredentialError expected;
  };
  const std::vector<Case> cases = {
      {G_IO_ERROR,
       G_IO_ERROR_NOT_FOUND,
       "Could not connect: No such file or directory",
       {CredentialErrorKind::no_storage, "Could not connect: No such file or directory"}},
      {G_IO_ERROR,
       G_IO_ERROR_CLOSED,
       "The connection is closed",
       {CredentialErrorKind::no_storage, "The connection is closed"}},
      {G_DBUS_ERROR,
       G_DBUS_ERROR_SERVICE_UNKNOWN,
       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable",
       {CredentialErrorKind::no_storage, "The name is not activatable"}},
      {G_DBUS_ERROR,
       G_DBUS_ERROR_UNKNOWN_METHOD,
       "Object does not exist at path /x",
       {CredentialErrorKind::no_storage, "Object does not exist at path /x"}},
      {SECRET_ERROR,
       SECRET_ERROR_IS_LOCKED,
       "Cannot create an item in a locked collection",
       {CredentialErrorKind::no_storage, "Cannot create an item in a locked collection"}},
      {SECRET_ERROR,
       SECRET_ERROR_NO_SUCH_OBJECT,
       "The collection does not exist",
       {CredentialErrorKind::no_storage, "The collection does not exist"}},
      {SECRET_ERROR,
       SECRET_ERROR_PROTOCOL,
       "Received invalid secret from the secret storage",
       {CredentialErrorKind::platform_failure, "Received invalid secret from the secret storage"}},
      {G_DBUS_ERROR,
       G_DBUS_ERROR_ACCESS_DENIED,
       "denied",
       {CredentialErrorKind::platform_failure, "denied"}},
      {G_IO_ERROR,
       G_IO_ERROR_DBUS_ERROR,
       "GDBus.Error:org.example.Odd: odd answer",
       {CredentialErrorKind::platform_failure, "odd answer"}},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, c.message.c_str());
    const CredentialError sorted = secret_service_error(error);
    // The sorting function leaves the GError to its caller, so it is freed here, and the result is
    // compared after that.
    g_error_free(error);
    EXPECT_EQ(sorted.kind, c.expected.kind) << c.message;
    EXPECT_EQ(sorted.detail, c.expected.detail) << c.message;
  }
}

} // namespace
} // namespace quenbrix

int main(int argc, char** argv) {
  // These tests delete and write the program's keyring items; never let them near a real
  // user's keyring.
  const char* sandbox = std::getenv("QUENBRIX_KEYRING_SANDBOX");
  // Checked before any test can run; an unset variable or a value other than "1" ends the program
  // with a failing status.
  if (sandbox == nullptr || std::string(sandbox) != "1") {
    std::cerr << "quenbrix_keyring_tests must run inside scripts/with-keyring.sh\n";
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

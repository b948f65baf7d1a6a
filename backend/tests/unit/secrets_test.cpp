/*
 * Covers the credential store's limits and error texts, and the record of seven keys that is kept
 * as one JSON value under the entry "secrets". Loads go through a cache that is filled by the
 * first successful read and replaced by a successful save. Storing one key loads the record,
 * changes some members and saves all of it, so most tests here watch for lost members, stale cache
 * contents or needless store access. Each MemorySecrets object installs itself as the current
 * store and starts with an empty cache.
 */
#include <gtest/gtest.h>

#include <thread>

#include "secrets/credential_store.h"
#include "secrets/secrets.h"
#include "support/memory_secrets.h"
#include "text/unicode_text.h"

namespace quenbrix {
namespace {

using testing::MemorySecrets;
using Op = MemoryCredentialStore::Op;

// The exact text matters: members in this order, no spaces, and empty keys written out. The size
// tests below build on its 116 characters.
const std::string kEmptyJson = "{\"scaleway_api_key\":\"\",\"staan_key\":\"\",\"linkup_key\":\"\","
                               "\"bfl_key\":\"\",\"ovh_key\":\"\",\"searxng_token\":\"\","
                               "\"image_token\":\"\"}";

// Every member gets a different value, so that two swapped members would be noticed.
Secrets all_keys() {
  return Secrets{"scw", "staan", "linkup", "bfl", "ovh", "searx", "image"};
}

TEST(CredentialErrorText, EachKindHasItsText) {
  // Only the first two kinds include the detail in their text; the others have a fixed sentence.
  const std::vector<std::pair<CredentialError, std::string>> cases = {
      {{CredentialErrorKind::no_storage, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
       "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {{CredentialErrorKind::platform_failure, "The name is not activatable"},
       "Platform secure storage failure: The name is not activatable"},
      {{CredentialErrorKind::bad_encoding, ""}, "Data is not UTF-8 encoded"},
      {{CredentialErrorKind::too_long, ""},
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {{CredentialErrorKind::no_entry, ""}, "No matching entry found in secure storage"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
  }
}

// The limit is 2560 bytes of UTF-16, which is 1280 code units, and does not depend on the UTF-8
// size. An astral character counts twice: 1278 + 2 = 1280 fits, while 1279 + 2 = 1281 is refused.
// The euro signs take 3840 bytes in UTF-8 but just 1280 code units, so they fit.
TEST(CredentialStoreLimit, ValuesUpTo2560BytesOfUtf16AreWrittenLongerOnesRefused) {
  MemorySecrets secrets;
  struct Case {
    std::string value;
    bool written;
  };
  const std::string astral = "\xF0\x9F\x98\x80"; // two UTF-16 code units
  const std::vector<Case> cases = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {std::string(1278, 'a') + astral, true},
      {std::string(1279, 'a') + astral, false},
      // Three UTF-8 bytes but one code unit each.
      {[] {
         std::string text;
         for (int i = 0; i < 1280; ++i) {
           text += "\xE2\x82\xAC";
         }
         return text;
       }(),
       true},
  };
  for (const Case& c : cases) {
    CredentialResult<void> written = secrets->write_entry("probe", c.value);
    EXPECT_EQ(written.ok(), c.written) << text::utf16_length(c.value) << " code units";
    if (!c.written) {
      EXPECT_EQ(written.error().kind, CredentialErrorKind::too_long);
    }
  }
}

// FF can never occur in UTF-8, so the read itself fails and the bytes are not handed on.
TEST(CredentialStoreRead, StoredBytesThatAreNotUtf8FailWithTheEncodingText) {
  MemorySecrets secrets;
  secrets->put("probe", "\xFF\xFE{}");
  CredentialResult<std::string> read = secrets->read_entry("probe");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "Data is not UTF-8 encoded");
}

TEST(CredentialStoreInstall, WithoutAnInstalledStoreEveryLoadFailsWithTheNoStorageText) {
  // This removes the store for the whole process. A later test that loads secrets has to create
  // its own MemorySecrets.
  install_credential_store(nullptr);
  Result<Secrets> loaded = load_secrets();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("Couldn't access platform secure storage: "))
      << loaded.error();
}

// All the characters are ASCII, so each takes one byte in UTF-8 and two in UTF-16: 116 * 2 = 232.
// That leaves 1280 - 116 = 1164 characters for the keys themselves.
TEST(SecretsJson, EmptyRecordIs116CharactersAnd232BytesOfUtf16) {
  const std::string json = secrets_json(Secrets{});
  EXPECT_EQ(json, kEmptyJson);
  EXPECT_EQ(json.size(), 116u);
  EXPECT_EQ(text::utf16_length(json) * 2, 232u);
}

// Only quotes, backslashes and control characters below 20 hex are escaped. The slash, the DEL
// character and characters beyond ASCII stay as they are, which keeps the record short. Reading
// the text back must give the same key.
TEST(SecretsJson, EscapesQuotesBackslashesAndControlsAndKeepsOtherCharacters) {
  Secrets secrets;
  secrets.linkup_key = "a\"b\\c\n\t\x01/\xC3\xA9\xF0\x9F\x98\x80\x7F";
  const std::string json = secrets_json(secrets);
  EXPECT_NE(json.find("\"linkup_key\":\"a\\\"b\\\\c\\n\\t\\u0001/\xC3\xA9\xF0\x9F\x98\x80\x7F\""),
            std::string::npos)
      << json;
  EXPECT_EQ(parse_secrets(json), secrets);
}

// Missing members are empty, unknown ones are skipped, and order and outer white space do not
// matter. A wrong type, null, a repeated member or text after the object refuses the entire value,
// so no partly filled record comes back.
TEST(SecretsJson, ReadsLenientlyButRefusesMalformedValues) {
  struct Case {
    std::string value;
    std::optional<Secrets> expected;
  };
  Secrets only_ovh;
  only_ovh.ovh_key = "o";
  Secrets ordered;
  ordered.image_token = "i";
  ordered.scaleway_api_key = "s";
  const std::vector<Case> cases = {
      {"{}", Secrets{}},
      {kEmptyJson, Secrets{}},
      {"{\"ovh_key\":\"o\"}", only_ovh},
      {"{\"image_token\":\"i\",\"scaleway_api_key\":\"s\"}", ordered},
      {"{\"ovh_key\":\"o\",\"extra\":{\"x\":[1,null]}}", only_ovh},
      {" {\"ovh_key\" : \"o\"}\n", only_ovh},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"sk-bare-legacy-key", std::nullopt},
      {"{\"ovh_key\":1}", std::nullopt},
      {"{\"ovh_key\":null}", std::nullopt},
      {"{\"ovh_key\":\"a\",\"ovh_key\":\"b\"}", std::nullopt},
      {"{\"ovh_key\":\"o\"} x", std::nullopt},
      {"{\"ovh_key\":\"o\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_secrets(c.value), c.expected) << "value: " << c.value;
  }
}

// The absence of an entry is a valid result and is cached like one, so the second call causes no
// second read. Loading must not create the entry either.
TEST(LoadSecrets, NoEntryGivesTheEmptyRecordCachedAndCreatesNothing) {
  MemorySecrets secrets;
  Result<Secrets> first = load_secrets();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Secrets{});
  Result<std::optional<std::string>> key = scaleway_key();
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->has_value());
  EXPECT_EQ(secrets->count(Op::read), 1);
  EXPECT_TRUE(secrets->entries().empty());
}

TEST(LoadSecrets, LaterLoadsAreServedFromTheCache) {
  MemorySecrets secrets;
  secrets->put("secrets", "{\"scaleway_api_key\":\"k\"}");
  ASSERT_EQ(load_secrets()->scaleway_api_key, "k");
  // A change outside the program is not seen until the cache is rebuilt.
  secrets->put("secrets", "{\"scaleway_api_key\":\"other\"}");
  EXPECT_EQ(load_secrets()->scaleway_api_key, "k");
  EXPECT_EQ(secrets->count(Op::read), 1);
}

// A failure is not remembered: the three calls make three reads, and the load after clear_failures
// succeeds.
TEST(LoadSecrets, StoreFailuresAreReportedAndNotCached) {
  const std::vector<std::pair<CredentialError, std::string>> cases = {
      {{CredentialErrorKind::no_storage, "no session bus"},
       "Couldn't access platform secure storage: no session bus"},
      {{CredentialErrorKind::platform_failure, "org.freedesktop.DBus.Error.Failed"},
       "Platform secure storage failure: org.freedesktop.DBus.Error.Failed"},
  };
  for (const auto& [error, text] : cases) {
    MemorySecrets secrets;
    secrets->put("secrets", "{\"linkup_key\":\"l\"}");
    secrets->fail(Op::read, error);
    EXPECT_EQ(load_secrets().error(), text);
    EXPECT_EQ(scaleway_key().error(), text);
    // Storing one key needs the other six from the store. If they cannot be read, nothing may be
    // written, or the save would wipe them.
    EXPECT_EQ(store_scaleway_key("new").error(), text);
    EXPECT_EQ(secrets->count(Op::write), 0);
    EXPECT_EQ(secrets->count(Op::read), 3);
    secrets->clear_failures();
    EXPECT_EQ(load_secrets()->linkup_key, "l");
  }
}

// Bytes that are not UTF-8 are an error of the store, unlike text that is not a valid record. They
// block saving as well, so the value stays in place and is not overwritten. C0 AF is an overlong
// form, which UTF-8 forbids.
TEST(LoadSecrets, AValueThatIsNotUtf8FailsEveryLoadAndEveryStore) {
  MemorySecrets secrets;
  secrets->put("secrets", "{\"linkup_key\":\"\xC0\xAF\"}");
  EXPECT_EQ(load_secrets().error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(store_search_keys("l", "", "").error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(load_secrets().error(), "Data is not UTF-8 encoded");
  EXPECT_EQ(secrets->count(Op::write), 0);
}

TEST(LoadSecrets, AnUnreadableValueReadsAsEmptyAndTheNextSaveReplacesItWhole) {
  // Whatever keys the unreadable value held are lost with the next save; only the
  // "secrets" entry is written, no other entry is touched.
  const std::vector<std::string> unreadable = {
      "not json",
      "{\"scaleway_api_key\":5,\"linkup_key\":\"kept?\"}",
      "{\"scaleway_api_key\":null,\"bfl_key\":\"b\"}",
  };
  for (const std::string& value : unreadable) {
    MemorySecrets secrets;
    secrets->put("secrets", value);
    secrets->put("bfl-api-key", "legacy");
    EXPECT_EQ(*load_secrets(), Secrets{});
    ASSERT_TRUE(store_scaleway_key(" fresh ").ok());
    Secrets expected;
    expected.scaleway_api_key = "fresh";
    EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));
    EXPECT_EQ(secrets->get("bfl-api-key"), "legacy");
    // One read serves both the load and the store call, since the empty record was cached as well.
    EXPECT_EQ(secrets->log(), (std::vector<std::string>{"read secrets", "write secrets"}));
  }
}

// Three blank keys change no member, but the record is still written, and in that step the unknown
// member is lost.
TEST(SaveSecrets, ExtraMembersAreDroppedAtTheNextSave) {
  MemorySecrets secrets;
  secrets->put("secrets", "{\"future\":\"x\",\"ovh_key\":\"o\"}");
  ASSERT_TRUE(store_image_keys("", "", "").ok());
  Secrets expected;
  expected.ovh_key = "o";
  EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));
}

TEST(SaveSecrets, AFailedSaveLeavesTheStoreAndTheCacheAsTheyWere) {
  MemorySecrets secrets;
  secrets->put("secrets", secrets_json(all_keys()));
  // Fills the cache first, so that the check after the failed save really looks at the cached
  // record.
  ASSERT_TRUE(load_secrets().ok());
  secrets->fail(Op::write, {CredentialErrorKind::platform_failure, "disk full"});
  EXPECT_EQ(store_scaleway_key("changed").error(), "Platform secure storage failure: disk full");
  // The cache may only take the new record once the store has accepted it. Otherwise the program
  // would go on with a key that is gone after a restart.
  EXPECT_EQ(*load_secrets(), all_keys());
  EXPECT_EQ(secrets->get("secrets"), secrets_json(all_keys()));
}

// The empty record takes 116 characters, so a key of 1164 brings it to exactly 1280 code units and
// one of 1165 is refused.
TEST(SaveSecrets, ARecordOverTheLimitIsRefusedAndNothingChanges) {
  MemorySecrets secrets;
  Secrets fits;
  fits.linkup_key = std::string(1280 - 116, 'k');
  ASSERT_TRUE(save_secrets(fits).ok());
  Secrets too_long;
  too_long.linkup_key = std::string(1281 - 116, 'k');
  EXPECT_EQ(save_secrets(too_long).error(),
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(*load_secrets(), fits);
  // Escapes count too: a line break takes two characters of JSON text.
  Secrets escaped;
  // Each line break is written as two characters, so 582 of them fill the 1164 that are free. One
  // more makes 1282 and is refused.
  escaped.linkup_key = std::string((1280 - 116) / 2, '\n');
  EXPECT_TRUE(save_secrets(escaped).ok());
  escaped.linkup_key += "\n";
  EXPECT_FALSE(save_secrets(escaped).ok());
}

TEST(StoreScalewayKey, TrimsUnicodeWhiteSpaceAndStoresEvenAnEmptyKey) {
  MemorySecrets secrets;
  // No-break space and ideographic space around the key.
  ASSERT_TRUE(store_scaleway_key("\xC2\xA0 scw-key \xE3\x80\x80\n").ok());
  EXPECT_EQ(load_secrets()->scaleway_api_key, "scw-key");
  EXPECT_EQ(scaleway_key()->value(), "scw-key");
  // Unlike the functions for the search and image keys, this one stores a blank text as an empty
  // key, which is how the key can be removed.
  ASSERT_TRUE(store_scaleway_key("   ").ok());
  EXPECT_EQ(load_secrets()->scaleway_api_key, "");
  EXPECT_FALSE(scaleway_key()->has_value());
  EXPECT_EQ(secrets->count(Op::write), 2);
}

// The stored value is trimmed again on reading, so a key saved with padding by other means still
// works. Blank and missing keys both give none, and callers need not tell them apart.
TEST(ScalewayKey, IsTheTrimmedStoredKeyAndNoneWhenBlank) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"{\"scaleway_api_key\":\" padded \"}", "padded"},
      {"{\"scaleway_api_key\":\" \\t \"}", std::nullopt},
      {"{\"scaleway_api_key\":\"\u00a0\u2003\"}", std::nullopt},
      {"{\"scaleway_api_key\":\"\"}", std::nullopt},
      {"{\"linkup_key\":\"l\"}", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    // A new store for each case also starts with an empty cache; with a shared one, the first
    // value would answer for all the cases.
    MemorySecrets secrets;
    secrets->put("secrets", value);
    EXPECT_EQ(*scaleway_key(), expected) << value;
  }
}

// A blank text means leave this key alone, so a form can be saved without sending keys back. The
// record is written even when nothing changed, hence two writes after two calls.
TEST(StoreKeys, BlankTextsLeaveTheirMembersAndTheRecordIsWrittenAnyway) {
  MemorySecrets secrets;
  secrets->put("secrets", secrets_json(all_keys()));
  ASSERT_TRUE(store_image_keys("", "  new-ovh ", "\t").ok());
  Secrets expected = all_keys();
  expected.ovh_key = "new-ovh";
  EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));

  ASSERT_TRUE(store_search_keys("", " ", "").ok());
  EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));
  EXPECT_EQ(secrets->count(Op::write), 2);

  ASSERT_TRUE(store_search_keys(" L ", "S", " T").ok());
  expected.linkup_key = "L";
  expected.staan_key = "S";
  expected.searxng_token = "T";
  EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));
}

// A save made inside the load's own read stands in for another thread. When the load continues, it
// holds the older value and must not put it in the cache over the newer one. The nested save runs
// on the same thread, so the load must not hold a lock during its read that save_secrets also
// takes.
TEST(SecretsCache, ASaveDuringAFirstLoadIsNotHiddenByTheOlderValueRead) {
  MemorySecrets secrets;
  secrets->put("secrets", "{\"scaleway_api_key\":\"old\"}");
  Secrets saved;
  saved.scaleway_api_key = "new";
  bool saved_once = false;
  // The load has read "old"; a save completes before it fills the cache.
  secrets->after = [&](Op op, const std::string&) {
    // The flag is set before the save, so store calls made by the save itself cannot start another
    // one.
    if (op == Op::read && !saved_once) {
      saved_once = true;
      ASSERT_TRUE(save_secrets(saved).ok());
    }
  };
  (void)load_secrets();
  // Would be "old" if the load had filled the cache with what it read.
  EXPECT_EQ(load_secrets()->scaleway_api_key, "new");
  EXPECT_EQ(scaleway_key()->value(), "new");
}

// Seven threads each set one member. Every load, change and save has to run as one unit: if two
// calls started from the same record, the later save would drop the other's key. The sleep after
// each store access makes such an overlap likely.
TEST(SecretsCache, OverlappingChangesOfDifferentKeysAreAllKept) {
  MemorySecrets secrets;
  // Widen the window between each change's load and its save.
  secrets->after = [](Op, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::vector<std::thread> threads;
  threads.emplace_back([] { (void)store_scaleway_key("scw"); });
  threads.emplace_back([] { (void)store_search_keys("linkup", "", ""); });
  threads.emplace_back([] { (void)store_search_keys("", "staan", ""); });
  threads.emplace_back([] { (void)store_search_keys("", "", "searx"); });
  threads.emplace_back([] { (void)store_image_keys("bfl", "", ""); });
  threads.emplace_back([] { (void)store_image_keys("", "ovh", ""); });
  threads.emplace_back([] { (void)store_image_keys("", "", "image"); });
  // All the threads must end before the store goes out of scope, and destroying a std::thread that
  // was not joined would end the program.
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Secrets expected{"scw", "staan", "linkup", "bfl", "ovh", "searx", "image"};
  // The cache and the stored entry are checked separately, since either could miss a key on its
  // own.
  EXPECT_EQ(*load_secrets(), expected);
  EXPECT_EQ(secrets->get("secrets"), secrets_json(expected));
}

// The key cached from the first store must not answer for the second. The single read counted
// there shows that the load really went to the new store.
TEST(SecretsCache, InstallingAnotherStoreStartsFromThatStore) {
  MemorySecrets first;
  ASSERT_TRUE(store_scaleway_key("first").ok());
  MemorySecrets second;
  EXPECT_FALSE(scaleway_key()->has_value());
  EXPECT_EQ(second->count(Op::read), 1);
}

} // namespace
} // namespace quenbrix

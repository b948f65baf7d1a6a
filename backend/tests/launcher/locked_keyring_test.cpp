// The installer and the launcher when the keyring that holds the program's item is locked.
// A locked keyring cannot be unlocked again without a prompt, so this runs only in a keyring
// of its own (ctest's launcher_scripts_in_locked_keyring sets the variable below).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "script_sandbox.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"

namespace quenbrix::testing {
namespace {

// The key is saved and the installer run once while the keyring is still open, so the item exists
// before the lock. What the second installer run and the launcher then report can come only from
// the lock, not from a credential that was never stored.
TEST(LockedKeyring, TheInstallerAndTheLauncherSayTheKeyringIsLocked) {
  const char* may_lock = std::getenv("QUENBRIX_KEYRING_MAY_BE_LOCKED");
  if (may_lock == nullptr || std::string_view(may_lock) != "1") {
    GTEST_SKIP() << "locks the keyring for good; runs only in a keyring of its own "
                    "(QUENBRIX_KEYRING_MAY_BE_LOCKED=1)";
  }
  install_credential_store(make_secret_service_store());
  Secrets secrets;
  secrets.scaleway_api_key = "scw-locked-away";
  ASSERT_TRUE(save_secrets(secrets));
  install_credential_store(nullptr);

  ScriptSandbox sandbox;
  sandbox.add_fake_claude();
  const fs::path archive = sandbox.make_uv_archive();
  sandbox.add_download_curl(archive);
  const std::string installer = installer_with_uv_digest(sha256_of(archive));
  ASSERT_TRUE(run_installer(sandbox, installer).exit_code);

  // gdbus is named by its full path because the sandbox's PATH holds only the fakes and the linked
  // tools, and gdbus is not among them.
  const CommandRun locked =
      sandbox.run("/usr/bin/gdbus call --session --dest org.freedesktop.secrets --object-path "
                  "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                  "\"['/org/freedesktop/secrets/collection/login']\"");
  ASSERT_EQ(locked.exit_code, 0) << locked.output;

  const InstallerOutcome again = run_installer(sandbox, installer);
  ASSERT_TRUE(again.exit_code);
  EXPECT_EQ(*again.exit_code, 0);
  // Takes the three lines that stand before the last five: of 20 lines, those at indices 12, 13
  // and 14. A line added to the installer's closing text shifts this window.
  const std::vector<std::string> tail(again.lines.end() - 8, again.lines.end() - 5);
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "> Checking the Pennork credential",
                      "  ! The Pennork credential is there, but your keyring is locked; unlock it",
                      "    (Passwords and Keys, or log in again) before running dudavi-zuz."}));

  const CommandRun launched =
      sandbox.run(shell_quoted((sandbox.bin_dir() / "dudavi-zuz").string()));
  EXPECT_EQ(launched.exit_code, 1);
  EXPECT_EQ(launched.output, "Your keyring is locked, so the Pennork credential cannot be read. "
                             "Unlock it (Passwords and Keys, or log in again), then try again.\n");
  // The fake claude writes this file before anything else, with at least one line even when it
  // gets no arguments, so an empty result means it was never started.
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

} // namespace
} // namespace quenbrix::testing

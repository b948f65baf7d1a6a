// The dudavi-zuz launcher as the installer writes it, run with fake claude and litellm, the
// program's keyring item in a private keyring, and a fake proxy on 127.0.0.1 port 4000.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "script_sandbox.h"
#include "secret_service_store.h"
#include "secrets/secrets.h"

namespace quenbrix::testing {
namespace {

const std::string kNoKey =
    "No Scaleway API key is stored yet. Open Pennork -> Settings -> Scaleway API key, then try "
    "again.";

std::map<std::string, std::string> environment_of(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> variables;
  for (const std::string& line : lines) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return variables;
}

// The fakes write their notes before they leave this mark, so once it is there the notes are
// complete. The limit only ends a failing test.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(path);
}

// The local proxy's stand-in: answers the model list with 200 while `up` says so and the
// bearer token is the proxy key, 503 otherwise; notes every Authorization it is sent.
class FakeProxy {
public:
  bool listen() {
    server_.Get("/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string authorization = request.get_header_value("Authorization");
      bool answer = false;
      {
        std::lock_guard guard(mutex_);
        authorizations_.push_back(authorization);
        answer = up && up() && authorization == "Bearer " + key;
      }
      response.status = answer ? 200 : 503;
      response.set_content(answer ? R"({"data":[{"id":"glm-5.2"}]})" : "not yet",
                           "application/json");
    });
    if (!server_.bind_to_port("127.0.0.1", 4000)) {
      return false;
    }
    // Bound and listening already: connections wait until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return true;
  }
  ~FakeProxy() {
    server_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::vector<std::string> authorizations() {
    std::lock_guard guard(mutex_);
    return authorizations_;
  }

  std::function<bool()> up;
  std::string key;

private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> authorizations_;
};

class LauncherScript : public ::testing::Test {
protected:
  void SetUp() override {
    install_credential_store(make_secret_service_store());
    Secrets secrets;
    secrets.scaleway_api_key = "  scw-launcher-key\n";
    ASSERT_TRUE(save_secrets(secrets));
    sandbox.add_fake_claude();
    sandbox.add_download_curl(archive);
    const InstallerOutcome installed =
        run_installer(sandbox, installer_with_uv_digest(sha256_of(archive)));
    ASSERT_TRUE(installed.exit_code && *installed.exit_code == 0)
        << ::testing::PrintToString(installed.lines);
    fs::remove(sandbox.fake_bin() / "curl");
    sandbox.add_fake_litellm();
    proxy_key = read_file(sandbox.config_dir() / "proxy-key");
  }
  void TearDown() override {
    (void)credential_store()->delete_entry(kSecretsUser);
    install_credential_store(nullptr);
  }

  // Starts the fake proxy on port 4000; false (and the test skipped) when it is taken.
  bool listen_on_the_proxy_port() {
    proxy.key = proxy_key;
    if (!proxy.listen()) {
      return false;
    }
    return true;
  }

  CommandRun launch(const std::string& shell = "") {
    const std::string launcher = shell_quoted((sandbox.bin_dir() / "dudavi-zuz").string());
    return sandbox.run((shell.empty() ? "" : shell + " ") + launcher + " --resume 'two words'");
  }

  void expect_claude_started_without_the_keys() {
    EXPECT_EQ(sandbox.logged("claude.args"),
              (std::vector<std::string>{"--model", "glm-5.2", "--resume", "two words"}));
    const std::vector<std::string> lines = sandbox.logged("claude.env");
    std::map<std::string, std::string> variables = environment_of(lines);
    const std::map<std::string, std::string> expected = {
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:4000"},
        {"ANTHROPIC_AUTH_TOKEN", proxy_key},
        {"ANTHROPIC_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "glm-5.2"},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "glm-5.2"},
        {"ANTHROPIC_SMALL_FAST_MODEL", "glm-5.2"},
        {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_FEEDBACK_COMMAND", "1"},
    };
    for (const auto& [name, value] : expected) {
      EXPECT_EQ(variables[name], value) << name;
    }
    EXPECT_EQ(variables.count("SCW_SECRET_KEY"), 0u);
    EXPECT_EQ(variables.count("DUDAVI_ZUZ_PROXY_KEY"), 0u);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("scw-launcher-key"), std::string::npos) << line;
    }
  }

  // Stores `record` as the keyring item's whole value, as another writer could.
  void store_record(const std::string& record) {
    ASSERT_TRUE(credential_store()->write_entry(kSecretsUser, record));
  }

  ScriptSandbox sandbox;
  fs::path archive = sandbox.make_uv_archive();
  std::string proxy_key;
  FakeProxy proxy;
};

class LauncherScriptShells : public LauncherScript,
                             public ::testing::WithParamInterface<std::string> {};

TEST_P(LauncherScriptShells, AProxyThatAnswersIsUsedAndNoSecondOneStarted) {
  proxy.up = [] { return true; };
  if (!listen_on_the_proxy_port()) {
    GTEST_SKIP()
        << "127.0.0.1 port 4000 is taken on this machine; the launcher's proxy tests need it";
  }
  const CommandRun run = launch(GetParam());
  EXPECT_EQ(run.exit_code, 3) << "claude's own exit code: " << run.output;
  EXPECT_EQ(run.output, "claude ran\n");
  EXPECT_EQ(proxy.authorizations(), (std::vector<std::string>{"Bearer " + proxy_key}));
  EXPECT_TRUE(sandbox.logged("litellm.args").empty()) << "a second proxy was started";
  expect_claude_started_without_the_keys();
}

INSTANTIATE_TEST_SUITE_P(Shells, LauncherScriptShells,
                         ::testing::Values("", "/bin/dash", "/bin/bash"), [](const auto& info) {
                           return info.param.empty() ? std::string("executable")
                                                     : fs::path(info.param).filename().string();
                         });

TEST_F(LauncherScript, StartsTheProxyWithTheKeysAndWaitsForIt) {
  const fs::path mark = sandbox.logs() / "proxy-up";
  proxy.up = [mark] { return fs::exists(mark); };
  if (!listen_on_the_proxy_port()) {
    GTEST_SKIP()
        << "127.0.0.1 port 4000 is taken on this machine; the launcher's proxy tests need it";
  }
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 3) << run.output;
  EXPECT_EQ(run.output, "Starting local GLM-5.2 proxy...\nclaude ran\n");
  EXPECT_EQ(sandbox.logged("litellm.args"),
            (std::vector<std::string>{"--config", (sandbox.config_dir() / "litellm.yaml").string(),
                                      "--host", "127.0.0.1", "--port", "4000"}));
  std::map<std::string, std::string> variables = environment_of(sandbox.logged("litellm.env"));
  EXPECT_EQ(variables["SCW_SECRET_KEY"], "scw-launcher-key");
  EXPECT_EQ(variables["DUDAVI_ZUZ_PROXY_KEY"], proxy_key);
  const std::vector<std::string> session =
      split_lines(read_file(sandbox.logs() / "litellm.session"));
  ASSERT_EQ(session.size(), 1u);
  const std::size_t space = session[0].find(' ');
  EXPECT_EQ(session[0].substr(0, space), session[0].substr(space + 1))
      << "litellm is not the leader of a session of its own";
  EXPECT_EQ(read_file(sandbox.config_dir() / "litellm.log"), "litellm writes here\n");
  EXPECT_EQ(read_file(sandbox.config_dir() / "litellm.err.log"), "litellm complains here\n");
  expect_claude_started_without_the_keys();
}

TEST_F(LauncherScript, AProxyThatNeverAnswersEndsTheStartAfterItsTests) {
  proxy.up = [] { return false; };
  if (!listen_on_the_proxy_port()) {
    GTEST_SKIP()
        << "127.0.0.1 port 4000 is taken on this machine; the launcher's proxy tests need it";
  }
  sandbox.add_fake("sleep", "echo \"$*\" >>@LOGS@/sleep.calls\n");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Starting local GLM-5.2 proxy...\nLiteLLM failed to start - see " +
                            (sandbox.config_dir() / "litellm.log").string() + "\n");
  EXPECT_EQ(proxy.authorizations().size(), 32u) << "one test, 30 while waiting, a last one";
  EXPECT_EQ(sandbox.logged("sleep.calls"), std::vector<std::string>(30, "0.5"));
  EXPECT_TRUE(wait_for_file(sandbox.logs() / "proxy-up"));
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

TEST_F(LauncherScript, MissingFilesOfTheInstallerStopIt) {
  for (const char* name : {"litellm.yaml", "proxy-key"}) {
    const fs::path file = sandbox.config_dir() / name;
    const std::string kept = read_file(file);
    fs::remove(file);
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "Missing " + file.string() + " - re-run the installer.\n");
    write_file(file, kept);
  }
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

TEST_F(LauncherScript, AProxyKeyThatIsNotOneStopsIt) {
  write_file(sandbox.config_dir() / "proxy-key", "damaged");
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "The local proxy key in " + (sandbox.config_dir() / "proxy-key").string() +
                            " is not usable - re-run the installer to make a new one.\n");
}

TEST_F(LauncherScript, WithoutTheKeyringItemItAsksForTheKey) {
  ASSERT_TRUE(credential_store()->delete_entry(kSecretsUser));
  const CommandRun run = launch();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Could not read the Pennork credential. Open Pennork and save your "
                        "Scaleway API key first (Settings -> Scaleway API key).\n");
  EXPECT_TRUE(sandbox.logged("claude.args").empty());
}

TEST_F(LauncherScript, ReadsTheKeyFromTheRecordAsTheProgramDoes) {
  // No proxy answers here: the key is seen in the environment of the litellm it starts.
  sandbox.add_unreachable_network();
  struct Case {
    std::string record;
    std::string key; // empty: no key
  };
  const std::vector<Case> cases = {
      {R"({"scaleway_api_key":"scw-1","staan_key":"","linkup_key":"","bfl_key":"","ovh_key":"","searxng_token":"","image_token":""})",
       "scw-1"},
      {"{\n  \"extra\": [1, {\"scaleway_api_key\": 2}, -0.5e3, true, null],\n"
       "  \"scaleway_api_key\" : \"\\u00a0 scw-2\\t\\u3000\"\n}\n",
       "scw-2"},
      {R"({"scaleway_api_key":"a\"b\\c\/d\u00e9\ud83d\ude00"})",
       "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"scaleway_api_key":"  "})", ""},
      {R"({})", ""},
      {R"({"scaleway_api_key":"scw-3","ovh_key":7})", ""},
      {R"({"scaleway_api_key":"scw-4","scaleway_api_key":"scw-4"})", ""},
      {R"({"scaleway_api_key":"scw-5"} trailing)", ""},
      {R"({"scaleway_api_key":"scw-6\ud800"})", ""},
      {R"({"scaleway_api_key":null})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    store_record(c.record);
    fs::remove(sandbox.logs() / "litellm.env");
    fs::remove(sandbox.logs() / "proxy-up");
    const CommandRun run = launch();
    EXPECT_EQ(run.exit_code, 1) << c.record;
    if (c.key.empty()) {
      EXPECT_EQ(run.output, kNoKey + "\n") << c.record;
      continue;
    }
    ASSERT_TRUE(wait_for_file(sandbox.logs() / "proxy-up")) << c.record << ": " << run.output;
    EXPECT_EQ(environment_of(sandbox.logged("litellm.env"))["SCW_SECRET_KEY"], c.key) << c.record;
  }
}

} // namespace
} // namespace quenbrix::testing

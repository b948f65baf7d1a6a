// A development build: the window shows the page of a development server on this computer
// (here a fake one on a free port, standing in for `npm run dev`), under the development
// policy, and the bridge answers that page alone.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "app_session.h"

namespace quenbrix::e2e {
namespace {

const char* const kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Quenbrix — GLM-5.2</title>
<script type="module" src="/src/main.js"></script></head>
<body><div id="app">served by the development server</div></body></html>)HTML";

// Stands in for the development server: the page, its module script and a file the page
// may fetch.
class FakeDevelopmentServer {
public:
  FakeDevelopmentServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Get("/src/main.js", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("window.__module_ran = true;", "text/javascript");
    });
    server_.Get("/data.json", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"from":"the development server"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Connections wait in the queue of the bound socket until the thread takes them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeDevelopmentServer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class DevelopmentServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    profile_.set_variable("QUENBRIX_TEST_DEV_SERVER", server_.origin());
    session_ = std::make_unique<AppSession>(profile_, app_with_dev_server_binary());
    ASSERT_TRUE(session_->wait_for("window.__module_ran === true"));
  }
  void TearDown() override {
    if (HasFailure() && session_) {
      std::cerr << "---- program output ----\n" << session_->log_text() << "\n";
    }
  }
  // What a fetch from the page gave: the body's text, or "refused".
  Json fetched(const std::string& url) {
    return session_->run_async(
        "fetch(arguments[0]).then((r) => r.text()).then(done, () => done('refused'));",
        Json::array({url}));
  }

  FakeDevelopmentServer server_;
  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(DevelopmentServerTest, ThePageComesFromTheServerAndItsBridgeAnswers) {
  EXPECT_EQ(session_->run("return location.href;"), server_.origin() + "/");
  const InvokeOutcome has_key = session_->invoke("has_api_key");
  ASSERT_TRUE(has_key.ok) << has_key.value;
  EXPECT_EQ(has_key.value, false);
}

TEST_F(DevelopmentServerTest, TheDevelopmentPolicyLetsThePageReachTheServerAndNothingElse) {
  EXPECT_EQ(fetched("/data.json"), R"({"from":"the development server"})");
  // The fake API server is another origin on this computer: refused, and never reached.
  FakeServer& other = TestWorld::get().api();
  const std::size_t before = other.requests().size();
  EXPECT_EQ(fetched(other.base_url() + "/v1/models"), "refused");
  EXPECT_EQ(other.requests().size(), before);
  // A frame from elsewhere does not load either.
  const Json framed = session_->run_async(R"JS(
    document.addEventListener("securitypolicyviolation",
      (event) => done(event.violatedDirective), { once: true });
    const frame = document.createElement("iframe");
    frame.src = arguments[0];
    document.body.appendChild(frame);
  )JS",
                                          Json::array({other.base_url() + "/"}));
  EXPECT_EQ(framed, "frame-src");
}

TEST_F(DevelopmentServerTest, AFrameShowingTheServersPageGetsNoBridge) {
  const Json framed = session_->run_async(R"JS(
    const frame = document.createElement("iframe");
    frame.src = "/";
    frame.onload = () => done(typeof frame.contentWindow.__QUENBRIX__);
    document.body.appendChild(frame);
  )JS");
  EXPECT_EQ(framed, "undefined");
}

TEST_F(DevelopmentServerTest, TheWindowStaysOnTheServersPage) {
  session_->run("window.__same_page = true;");
  FakeServer& other = TestWorld::get().api();
  const std::size_t before = other.requests().size();
  const std::size_t from = session_->log_size();
  session_->run("location.href = arguments[0];", Json::array({other.base_url() + "/elsewhere"}));
  // The program prints its decision: the window is looked at only once it was refused.
  ASSERT_TRUE(session_->wait_for_refused_navigation(other.base_url() + "/elsewhere", from));
  EXPECT_FALSE(session_->let_a_navigation_through_since(from));
  EXPECT_EQ(session_->run("return window.__same_page === true;"), true);
  EXPECT_EQ(other.requests().size(), before);
}

} // namespace
} // namespace quenbrix::e2e

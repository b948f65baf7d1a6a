#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_session.h"

// The chat page of the real window against a fake model whose replies the tests script by
// question: the program starts with a key stored and the tour seen, so it opens on the chat.
namespace quenbrix::e2e {

class ScriptedChatTest : public ::testing::Test {
protected:
  void TearDown() override;

  // The fake model answers `question` (the whole text of the last user message) with `reply`,
  // streamed in small pieces.
  static void script_reply(const std::string& question, const std::string& reply);

  // Starts the program (dark: the system prefers dark colours) on the chat page.
  AppSession& open_chat(bool dark = false, const fs::path& binary = app_binary());
  // Sends `question` from the composer and waits until the page has finished the turn.
  void ask(const std::string& question);

  Json run(const std::string& script, const Json& args = Json::array()) {
    return session_->run(script, args);
  }
  void expect_shown(const std::string& expression,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    EXPECT_TRUE(session_->wait_for(expression, timeout)) << expression;
  }
  std::string text_of(const std::string& selector);

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

} // namespace quenbrix::e2e

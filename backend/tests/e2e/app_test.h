#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "app_session.h"

namespace quenbrix::e2e {

// A test of the back end's commands through the real window: one profile, started and
// restarted as the test needs, with the program's output printed when the test fails.
class AppTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- program output ----\n" << read_file_text(profile_.program_log()) << "\n";
    }
  }

  AppSession& start() {
    session_.reset();
    session_ = std::make_unique<AppSession>(profile_, app_binary());
    return *session_;
  }

  // Closes the window and starts the program again on the same profile.
  AppSession& restart() {
    session_->close();
    return start();
  }

  // The command's result; a failure of the command fails the test.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const InvokeOutcome outcome = session_->invoke(cmd, args);
    EXPECT_TRUE(outcome.ok) << cmd << " failed: " << outcome.value;
    return outcome.value;
  }

  // The command's failure text; a success fails the test.
  std::string failure_of(const std::string& cmd, const Json& args = Json::object()) {
    const InvokeOutcome outcome = session_->invoke(cmd, args);
    EXPECT_FALSE(outcome.ok) << cmd << " answered " << outcome.value;
    return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
  }

  TestProfile profile_;
  std::unique_ptr<AppSession> session_;
};

} // namespace quenbrix::e2e

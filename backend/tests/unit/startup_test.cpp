/*
 * Checks that the application context is built on a thread of its own, with a given name and stack
 * size, and that a build which fails or throws ends the process with code 101 and its reason on
 * the error stream. The builder passed in reports through captured locals, which are read after
 * the call has returned.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "shell/startup.h"

namespace quenbrix {
namespace {

TEST(StartupContext, IsBuiltOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  // Linux limits a thread name to 16 bytes, the closing null included.
  char name[16] = {};
  pthread_t caller = pthread_self();
  bool other_thread = false;
  AppManifest manifest = build_context_or_exit([&]() -> Result<AppManifest> {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    AppManifest built;
    built.identity.product_name = "built";
    return built;
  });
  EXPECT_EQ(manifest.identity.product_name, "built");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, kContextStackSize);
  EXPECT_STREQ(name, "app-context");
}

TEST(StartupContextDeathTest, AFailedBuildEndsWithExitCode101) {
  // The build starts a thread, so the death test runs the binary afresh instead of only forking
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_or_exit([]() -> Result<AppManifest> {
                return fail("the embedded assets hold no /index.html");
              }),
              ::testing::ExitedWithCode(101),
              "creating the generated application context panicked: the embedded assets hold "
              "no /index.html");
}

TEST(StartupContextDeathTest, AThrowingBuildEndsWithExitCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_or_exit(
                  []() -> Result<AppManifest> { throw std::runtime_error("broken table"); }),
              ::testing::ExitedWithCode(101), "panicked: broken table");
}

} // namespace
} // namespace quenbrix

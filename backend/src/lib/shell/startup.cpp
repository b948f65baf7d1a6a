/*
 * Runs the context build on a separate thread and hands its manifest back to the caller, or ends
 * the process with a line on standard error. A `ContextJob` carries the build in and the manifest
 * or failure text out.
 */
#include "shell/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace quenbrix {

namespace {

struct ContextJob {
  const std::function<Result<AppManifest>()>* build;
  std::optional<AppManifest> manifest;
  std::string failure;
};

void* run_context_job(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // Named from inside: named by its creator, it could already have run the build.
  pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start function would end in `std::terminate`; caught here, it
  // becomes the text of the failure line.
  try {
    Result<AppManifest> built = (*job->build)();
    if (built) {
      job->manifest = std::move(built).value();
    } else {
      job->failure = built.error();
    }
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void fail_startup(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  end_process(kStartupFailureExitCode);
}

} // namespace

void end_process(int exit_code) {
  // `_exit` does not flush stdio buffers, so pending output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(exit_code);
}

AppManifest build_context_or_exit(const std::function<Result<AppManifest>()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_t thread;
  bool created = pthread_attr_init(&attributes) == 0;
  created = created && pthread_attr_setstacksize(&attributes, kContextStackSize) == 0 &&
            pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  if (!created) {
    fail_startup("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  // The thread writes into `job` on this stack frame, so the join must come before any read or
  // return; it also makes those writes visible without a lock.
  pthread_join(thread, nullptr);
  if (!job.manifest) {
    fail_startup("quenbrix: creating the generated application context panicked: " + job.failure);
  }
  return std::move(*job.manifest);
}

} // namespace quenbrix

#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "host/channel.h"

// Runs a script under an interpreter and streams what it prints.
namespace quenbrix::launcher {

// Starts `interpreter script` (no fork: the program is threaded) with the program's
// environment, its standard input, and pipes for standard output and standard error; no
// other descriptor of the program reaches it. Both pipes are read at once through 8 KiB
// reads, every line of either sent on the channel, until both end; then the exit code.
// A start failure gives "could not start the installer: {error}", a script ended by a
// signal a text naming the signal.
Result<int> run_script_process(const std::string& interpreter, const std::filesystem::path& script,
                               const ChannelPtr& channel);

} // namespace quenbrix::launcher

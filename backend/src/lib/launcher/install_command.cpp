/*
 * Runs the carried installer from a private file and answers with its exit code; a nonzero code is
 * still an answer, and only failing to write or run the script is a failure.
 */
#include "launcher/install_command.h"

#include "launcher/private_script_file.h"
#include "launcher/script_process.h"

namespace quenbrix::launcher {

Result<int> run_dudavi_zuz_installer(const ChannelPtr& channel, std::string_view script,
                                     const std::string& interpreter) {
  Result<PrivateScriptFile> file = PrivateScriptFile::write(kInstallerFileName, script);
  if (!file) {
    return file.failure();
  }
  // `file` must live until the run has ended, because its destructor removes the script's folder.
  return run_script_process(interpreter, file->path(), channel);
}

CommandAnswer install_dudavi_zuz_command(const CommandArgs& args, CommandEnv&) {
  Result<int> exit_code = run_dudavi_zuz_installer(args.channel("onLine"));
  if (!exit_code) {
    return exit_code.failure();
  }
  return json::OrderedJson(*exit_code);
}

} // namespace quenbrix::launcher

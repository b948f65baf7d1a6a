/*
 * Looks a command up by name, extracts its arguments and calls its body directly. A refusal by the
 * extraction or the body comes back in the outcome, while an unknown name or an entry without a
 * body is a mistake in the test and throws.
 */
#include "support/run_command.h"

#include <stdexcept>

#include "commands/command_table.h"

namespace quenbrix::testing {

CommandOutcome run_command(const std::string& name, const std::string& args,
                           std::shared_ptr<AppHandle> app) {
  // Built on the first call and shared by later ones.
  static const std::vector<CommandSpec> table = command_table();
  for (const CommandSpec& spec : table) {
    if (spec.name != name) {
      continue;
    }
    if (!spec.body) {
      throw std::logic_error("command " + name + " is not served");
    }
    CommandCall call;
    call.name = name;
    call.args = json::Json::parse(args);
    call.app = app;
    Result<CommandArgs> extracted = extract_args(spec, call);
    if (!extracted) {
      return {false, nullptr, extracted.error()};
    }
    Cancellations cancellations;
    CommandEnv env{app, cancellations};
    CommandAnswer answer = spec.body(*extracted, env);
    if (!answer) {
      return {false, nullptr, answer.error()};
    }
    return {true, *answer, {}};
  }
  throw std::logic_error("no command " + name);
}

} // namespace quenbrix::testing

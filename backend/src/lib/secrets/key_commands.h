#pragma once

#include <optional>
#include <string>

#include "commands/dispatcher.h"

// The Scaleway key as the page manages it: the page sends a key only when newly typed and
// gets back only whether one is stored, its last five characters and a status word.
namespace quenbrix {

// The last five characters (code points) of the key, or the whole key when shorter.
std::string key_hint(const std::string& key);

CommandAnswer has_api_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer save_api_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer get_key_hint_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer delete_api_key_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

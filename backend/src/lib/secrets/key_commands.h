#pragma once

#include <optional>
#include <string>

#include "command/command_body.h"
#include "net/http_client.h"

// The Scaleway key as the page manages it: the page sends a key only when newly typed and
// gets back only whether one is stored, its last five characters and a status word.
namespace quenbrix {

// The model list that a key check asks for: the endpoint without its trailing slashes (as
// the chat request forms its address) followed by "/models".
std::string key_check_url(std::string_view endpoint);

// GET of the model list at the chat endpoint with the key as bearer token; gives the status
// (the body is never read) or the client's failure when no response arrived.
net::HttpResult<int> send_key_check(const std::string& key);

// The last five characters (code points) of the key, or the whole key when shorter.
std::string key_hint(const std::string& key);

CommandAnswer has_api_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer save_api_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer get_key_hint_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer delete_api_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer validate_key_command(const CommandArgs& args, CommandEnv& env);
CommandAnswer check_connection_command(const CommandArgs& args, CommandEnv& env);

} // namespace quenbrix

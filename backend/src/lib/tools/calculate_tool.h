#pragma once

#include <string>

#include "host/channel.h"
#include "json/decoder.h"

namespace quenbrix::tools {

// The `calculate` tool as the executor runs it: a status line, then
// "{expression} = {value}" or the calculation-error text.
std::string run_calculate(Channel& channel, const json::Json& arguments);

} // namespace quenbrix::tools

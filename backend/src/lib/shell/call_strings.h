#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/decoder.h"

// Long strings of a call's arguments travel apart from its JSON: the page writes the call with
// null in their places and a "strings" member naming those places, and sends each string
// before the call, a text of its own. Writing the JSON of a conversation of forty pictures held
// the page for up to 170 ms.
namespace quenbrix {

// The page sends strings at least this many UTF-16 units long apart from the call.
inline constexpr std::size_t kLongCallString = 1 << 16;
// Leads the text of a string sent apart; no call's JSON text begins with it.
inline constexpr char kCallStringMark = '\x04';

// Puts `strings`, in order, at the places the message's "strings" member names in its
// "args" (null there, or the string itself): each place a list of keys and indices from the
// arguments down. A message that names no places takes no strings. It fails, leaving the
// message unfit to serve, when the places and the strings do not match one for one or a place
// is not in the arguments.
Status place_call_strings(json::Json& message, std::vector<std::string> strings);

} // namespace quenbrix

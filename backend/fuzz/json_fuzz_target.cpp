// Fuzz target for the strict JSON reader over file text: as a generic value, as a saved
// conversation, as the conversation index and as a price list. Whatever it accepts must
// read back the same after the writer wrote it, and a generic value must be one that
// nlohmann's own parser reads alike.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "conversations/conversation_records.h"
#include "pricing/price_table.h"
#include "json/json_writer.h"
#include "json/strict_reader.h"

namespace {

using namespace quenbrix;

template <class T> void check_round_trip(std::string_view text) {
  const Result<T> first = json::read_text<T>(text);
  if (!first) {
    return;
  }
  const json::OrderedJson written = json::encode(*first);
  const Result<T> again = json::read_text<T>(json::write_pretty(written));
  if (!again || json::encode(*again) != written) {
    __builtin_trap();
  }
}

void check_generic(std::string_view text) {
  const Result<json::Json> value = json::read_text<json::Json>(text);
  if (!value) {
    return;
  }
  const Result<json::Json> again = json::read_text<json::Json>(json::write_compact(*value));
  if (!again || *again != *value) {
    __builtin_trap();
  }
  // A value nlohmann could not parse is "discarded", which compares unequal to nothing.
  const json::Json theirs = json::Json::parse(text, nullptr, false);
  if (theirs.is_discarded() || theirs != *value) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_generic(text);
  check_round_trip<Conversation>(text);
  check_round_trip<std::vector<ConversationMeta>>(text);
  check_round_trip<PriceTable>(text);
  return 0;
}

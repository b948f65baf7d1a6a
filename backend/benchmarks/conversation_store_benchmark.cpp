// Costs of the conversation store with many stored conversations. Run with a build that
// has no sanitizers, e.g. -DCMAKE_BUILD_TYPE=Release -DQUENBRIX_SANITIZE=OFF.

#include <benchmark/benchmark.h>

#include <random>

#include "bench_app.h"
#include "conversations/conversation_commands.h"
#include "shell/bridge.h"
#include "storage/atomic_write.h"
#include "storage/data_dir.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

namespace fs = std::filesystem;

std::string image_of_size(std::size_t bytes, unsigned seed) {
  std::string url = "data:image/png;base64,";
  std::mt19937 random(seed);
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (url.size() < bytes) {
    url += kBase64[random() % 64];
  }
  return url;
}

// A conversation of the size a chat reaches after a few turns.
Conversation chat(const std::string& id, int turns, std::vector<std::string> images = {}) {
  json::Json messages = json::Json::array();
  for (int turn = 0; turn < turns; ++turn) {
    messages.push_back({{"role", "user"}, {"text", "Question number " + std::to_string(turn)}});
    messages.push_back({{"role", "assistant"},
                        {"text", std::string(600, 'a')},
                        {"model", "glm-5.2"},
                        {"tokens", {{"input", 1200}, {"output", 300}}},
                        {"steps", json::Json::array({"Searching the web", "Reading a page"})}});
  }
  for (std::string& image : images) {
    messages.push_back({{"role", "user"},
                        {"text", "an image"},
                        {"attachments", json::Json::array({{{"dataUrl", std::move(image)}}})}});
  }
  return Conversation{id, "Conversation " + id, "2024-06-01T08:00:00.000Z", std::move(messages),
                      std::nullopt};
}

// Stores `count` conversations the way saves leave them: one file each and a whole index.
void fill_history(BenchApp& app, int count) {
  const fs::path history = app.history();
  fs::create_directories(history);
  std::vector<ConversationMeta> index;
  for (int i = 0; i < count; ++i) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "2024-01-01T00:00:%05d.000Z", i);
    Conversation conversation = chat("c" + std::to_string(i), 3);
    conversation.updated_at = stamp;
    (void)write_atomic(history / (conversation.id + ".json"),
                       json::write_record_compact(conversation));
    index.push_back(meta_of(conversation));
  }
  (void)write_atomic(history / "index.json", json::write_compact(json::encode(index)));
}

// The delivery script of an answer made the way it was before answers were written once:
// the value copied into the bridge's answer, and the whole written from that.
std::string script_as_a_value(const json::OrderedJson& value) {
  json::OrderedJson reply = json::OrderedJson::object();
  reply["ok"] = true;
  reply["value"] = value;
  return delivery_script({{1, json::write_compact(reply)}});
}

// What the page receives: the command's answer as the bridge writes it into its delivery
// script. The listing is written as JSON text straight from its entries.
void BM_ListConversations(benchmark::State& state) {
  auto app = std::make_shared<BenchApp>();
  fill_history(*app, static_cast<int>(state.range(0)));
  Cancellations cancellations;
  TaskRuntime runtime(1);
  CommandEnv env{app, cancellations, runtime};
  const CommandArgs args;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const CommandAnswer answer = list_conversations_command(args, env);
    const std::string script = delivery_script({{1, answer_text(true, *answer)}});
    bytes = script.size();
    benchmark::DoNotOptimize(script.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListConversations)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same as it went before the answer was written straight from the entries: encoded as a
// JSON value, copied into the bridge's answer, and written from that.
void BM_ListConversationsAsAValue(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<std::vector<ConversationMeta>> listed = list_conversations(app);
    const json::OrderedJson value = json::encode(*listed);
    const std::string script = script_as_a_value(value);
    benchmark::DoNotOptimize(script.data());
  }
}
BENCHMARK(BM_ListConversationsAsAValue)->Arg(10000)->Unit(benchmark::kMillisecond);

// The store's own work for a listing alone: folder scan, index, reconciliation and sorting.
void BM_ListConversationsStoreOnly(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<std::vector<ConversationMeta>> listed = list_conversations(app);
    benchmark::DoNotOptimize(listed->data());
  }
}
BENCHMARK(BM_ListConversationsStoreOnly)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadConversation(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  (void)save_conversation(app, chat("target", 20, {image_of_size(1 << 20, 1)}));
  for (auto _ : state) {
    Result<Conversation> loaded = load_conversation(app, "target");
    const std::string answer = json::write_compact(json::encode(*loaded));
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_LoadConversation)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// A conversation holding 60 MB of images (forty 1.5 MB data URLs in asset files), loaded and
// written as the page receives it: the command's answer in the bridge's delivery script.
Conversation stored_with_images(BenchApp& app) {
  std::vector<std::string> images;
  for (unsigned i = 0; i < 40; ++i) {
    images.push_back(image_of_size(1536 * 1024, i));
  }
  Conversation conversation = chat("target", 20, images);
  (void)save_conversation(app, conversation);
  return conversation;
}

void BM_LoadConversationWithImages(benchmark::State& state) {
  auto app = std::make_shared<BenchApp>();
  stored_with_images(*app);
  Cancellations cancellations;
  TaskRuntime runtime(1);
  CommandEnv env{app, cancellations, runtime};
  CommandArgs args;
  args.set("id", std::string("target"));
  for (auto _ : state) {
    const CommandAnswer answer = load_conversation_command(args, env);
    const std::string script = delivery_script({{1, answer_text(true, *answer)}});
    benchmark::DoNotOptimize(script.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 40 * 1536 * 1024);
}
BENCHMARK(BM_LoadConversationWithImages)->Unit(benchmark::kMillisecond);

// The same as it went before: encoded as a JSON value, copied into the bridge's answer and
// written from that; and the store's own work alone.
void BM_LoadConversationWithImagesAsAValue(benchmark::State& state) {
  BenchApp app;
  stored_with_images(app);
  for (auto _ : state) {
    Result<Conversation> loaded = load_conversation(app, "target");
    const json::OrderedJson value = json::encode(*loaded);
    const std::string script = script_as_a_value(value);
    benchmark::DoNotOptimize(script.data());
  }
}
BENCHMARK(BM_LoadConversationWithImagesAsAValue)->Unit(benchmark::kMillisecond);

void BM_LoadConversationWithImagesStoreOnly(benchmark::State& state) {
  BenchApp app;
  stored_with_images(app);
  for (auto _ : state) {
    Result<Conversation> loaded = load_conversation(app, "target");
    benchmark::DoNotOptimize(loaded->messages.size());
  }
}
BENCHMARK(BM_LoadConversationWithImagesStoreOnly)->Unit(benchmark::kMillisecond);

// Re-saving a conversation with four 1.5 MB images already stored: the page does this twice
// per turn. The argument is the number of other stored conversations.
void BM_SaveConversationWithImages(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  std::vector<std::string> images;
  for (unsigned i = 0; i < 4; ++i) {
    images.push_back(image_of_size(1536 * 1024, i));
  }
  Conversation conversation = chat("target", 10, images);
  (void)save_conversation(app, conversation);
  (void)list_conversations(app);
  for (auto _ : state) {
    Result<bool> saved = save_conversation(app, conversation);
    benchmark::DoNotOptimize(saved.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4 * 1536 * 1024);
}
BENCHMARK(BM_SaveConversationWithImages)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// The first save of those images, when every asset file is written.
void BM_SaveConversationWithNewImages(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  std::vector<std::string> images;
  for (unsigned i = 0; i < 4; ++i) {
    images.push_back(image_of_size(1536 * 1024, i));
  }
  const Conversation conversation = chat("target", 10, images);
  for (auto _ : state) {
    Result<bool> saved = save_conversation(app, conversation);
    benchmark::DoNotOptimize(saved.ok());
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(app.history() / "assets", ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveConversationWithNewImages)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// A save without images, where the index is the only part that could grow with the others.
void BM_SaveSmallConversation(benchmark::State& state) {
  BenchApp app;
  fill_history(app, static_cast<int>(state.range(0)));
  const Conversation conversation = chat("target", 3);
  (void)save_conversation(app, conversation);
  for (auto _ : state) {
    Result<bool> saved = save_conversation(app, conversation);
    benchmark::DoNotOptimize(saved.ok());
  }
}
BENCHMARK(BM_SaveSmallConversation)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace quenbrix

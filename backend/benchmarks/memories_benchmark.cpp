// Costs of the memory commands with many stored facts, each as the page sees it: the
// command's whole list written as the JSON text of its answer.

#include <benchmark/benchmark.h>

#include "bench_app.h"
#include "memories/memories.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

// `count` facts of about 120 bytes each, stored as add_memories leaves them.
void fill_memories(BenchApp& app, int count) {
  std::vector<MemoryItem> items;
  items.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({"mem-1760000000000-" + n + "-0",
                     "Fact number " + n +
                         ": prefers answers that cite their sources, in British "
                         "English, with examples.",
                     "1760000000000"});
  }
  (void)save_memories(app, items);
}

std::string answer_text(const Result<std::vector<MemoryItem>>& list) {
  return memories_text(*list, false);
}

void BM_ListMemories(benchmark::State& state) {
  BenchApp app;
  fill_memories(app, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string answer = answer_text(load_memories(app));
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_ListMemories)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AddMemories(benchmark::State& state) {
  BenchApp app;
  fill_memories(app, static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    const std::string fact = "A new fact, round " + std::to_string(round++);
    const std::string answer =
        answer_text(add_memories(app, {fact}, [] { return std::chrono::system_clock::now(); }));
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_AddMemories)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DeleteMemory(benchmark::State& state) {
  BenchApp app;
  fill_memories(app, static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    const std::string id = "mem-1760000000000-" + std::to_string(round++) + "-0";
    const std::string answer = answer_text(delete_memory(app, id));
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_DeleteMemory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quenbrix

// Costs of the stream path: a reply's server-sent events through the line framer, the reply
// accumulator, the Token events and the page's channel with its outbox, up to the script
// that hands them to the page. Run with a build that has no sanitizers, e.g.
//   build/backend/benchmarks/quenbrix_benchmarks --benchmark_filter=StreamPath
// The counters give the cost of one event over the first and the last 1,000 tokens of the
// reply, so a cost that grows with the reply's length shows as last > first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "chat/streamed_pass.h"
#include "chat_events/stream_event.h"
#include "glm/stream_reader.h"
#include "glm/token_counts.h"
#include "net/http_client.h"
#include "shell/bridge.h"
#include "json/json_writer.h"

namespace quenbrix {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWindow = 1000;
constexpr std::uint64_t kCallback = 7;

// Stands in for the window's main loop: owns the outbox on a thread of its own, runs what is
// dispatched to it, and takes each delivery script as run once it has seen it.
class BenchLoop final : public WebEngine {
public:
  BenchLoop() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      outbox_ = std::make_shared<PageOutbox>(*this);
      ready.set_value();
      run();
    });
    ready.get_future().wait();
  }
  ~BenchLoop() override {
    dispatch([this] { stopping_ = true; });
    thread_.join();
  }

  const std::shared_ptr<PageOutbox>& outbox() const { return outbox_; }
  ChannelPtr open_channel() const {
    return open_page_channel(outbox_, outbox_->generation(), kCallback);
  }
  // Waits until `count` channels in all have delivered their end marker.
  void wait_for_ends(std::size_t count) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return ends_ >= count; });
  }

  void navigate(const std::string&) override {}
  void eval(const std::string& script, std::function<void()> done) override {
    // A text in a message cannot hold this unescaped, so only a channel's end marker does.
    if (script.find(",\"end\":true}") != std::string::npos) {
      std::lock_guard guard(mutex_);
      ++ends_;
      ended_.notify_all();
    }
    if (done) {
      dispatch(std::move(done));
    }
  }
  void dispatch(std::function<void()> task) override {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  void init(const std::string&) override {}

private:
  void run() {
    while (!stopping_) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<PageOutbox> outbox_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::size_t ends_ = 0;
  bool stopping_ = false;
};

// A long reply in pieces of four bytes. Every sentence holds its own number, so no stretch of
// it repeats and the runaway guard runs its full test on every piece without firing.
std::vector<std::string> reply_pieces(std::size_t count) {
  std::string text;
  for (std::size_t k = 0; text.size() < 4 * count; ++k) {
    text += "Sentence " + std::to_string(k) + " says a little about item " + std::to_string(k) +
            (k % 7 == 6 ? ".\n\n" : ". ");
  }
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    pieces.push_back(text.substr(4 * i, 4));
  }
  return pieces;
}

std::string event_line(const std::string& piece) {
  const nlohmann::json chunk = {{"id", "chatcmpl-bench"},
                                {"object", "chat.completion.chunk"},
                                {"model", "glm-5.2"},
                                {"choices", nlohmann::json::array({{{"index", 0},
                                                                    {"delta", {{"content", piece}}},
                                                                    {"finish_reason", nullptr}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

std::string closing_lines() {
  const nlohmann::json chunk = {
      {"id", "chatcmpl-bench"},
      {"object", "chat.completion.chunk"},
      {"choices",
       nlohmann::json::array(
           {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20000}}}};
  return "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n";
}

double mean_micros(const std::vector<double>& nanos, std::size_t from, std::size_t to,
                   double runs) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) {
    sum += nanos[i];
  }
  return sum / static_cast<double>(to - from) / runs / 1000.0;
}

double percentile_micros(std::vector<double> nanos, double fraction) {
  std::sort(nanos.begin(), nanos.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(nanos.size() - 1));
  return nanos[at] / 1000.0;
}

// Each event fed to the framer as a network piece of its own (the most work per byte), the
// chunk step as a tool round does it: usage, the accumulator, the Token event and the
// runaway guard. Timed per event; the whole run until the channel's end marker has reached
// the loop gives the events per second.
void BM_StreamPathFedDirectly(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  // Without the page's channel (range(1) = 0) the events are made but go nowhere.
  const bool to_page = state.range(1) == 1;
  std::vector<std::string> lines;
  for (const std::string& piece : reply_pieces(tokens)) {
    lines.push_back(event_line(piece));
  }
  const std::string closing = closing_lines();
  BenchLoop loop;
  std::vector<double> nanos(tokens, 0.0);
  std::size_t runs = 0;
  const std::string model = "glm-5.2";
  for (auto _ : state) {
    ChannelPtr channel = to_page ? loop.open_channel() : nullptr;
    glm::StreamFramer framer;
    glm::StreamedReply reply;
    glm::RunawayGuard guard;
    std::size_t events = 0;
    const glm::StreamFramer::ChunkStep on_chunk = [&](const glm::Json& chunk) {
      if (const auto counts = glm::parse_usage(chunk)) {
        chat::on_stream_piece(channel.get(), model, {chat::StreamPiece::Kind::Usage, {}, *counts},
                              reply.content, guard, {});
      }
      if (auto piece = glm::accumulate_stream_chunk(reply, chunk)) {
        ++events;
        return chat::on_stream_piece(channel.get(), model,
                                     {chat::StreamPiece::Kind::Text, std::move(*piece), {}},
                                     reply.content, guard, {});
      }
      return glm::ReadStep::go_on;
    };
    for (std::size_t i = 0; i < tokens; ++i) {
      const auto began = Clock::now();
      framer.feed(lines[i], on_chunk);
      nanos[i] += std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    }
    framer.feed(closing, on_chunk);
    channel.reset();
    ++runs;
    if (to_page) {
      loop.wait_for_ends(runs);
    }
    if (events != tokens) {
      state.SkipWithError("the runaway guard stopped the reply");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens * runs));
  const double n = static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["first_1k_us_per_event"] = mean_micros(nanos, 0, kWindow, n);
  state.counters["last_1k_us_per_event"] = mean_micros(nanos, tokens - kWindow, tokens, n);
  state.counters["reply_bytes"] = static_cast<double>(4 * tokens);
}
BENCHMARK(BM_StreamPathFedDirectly)
    ->ArgsProduct({{2000, 20000}, {0, 1}})
    ->ArgNames({"tokens", "to_page"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The runaway test alone, after every piece of a growing reply: the whole-text function
// against the guard that carries on from the previous piece (range(1) = 1).
void BM_StreamPathRunawayTest(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const bool incremental = state.range(1) == 1;
  const std::vector<std::string> pieces = reply_pieces(tokens);
  std::vector<double> nanos(tokens, 0.0);
  std::size_t runs = 0;
  for (auto _ : state) {
    std::string reply;
    glm::RunawayGuard guard;
    bool stuck = false;
    for (std::size_t i = 0; i < tokens; ++i) {
      reply += pieces[i];
      const auto began = Clock::now();
      stuck |= incremental ? guard.looks_stuck(reply) : glm::looks_stuck(reply);
      nanos[i] += std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    }
    benchmark::DoNotOptimize(stuck);
    ++runs;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens * runs));
  const double n = static_cast<double>(std::max<std::size_t>(runs, 1));
  state.counters["first_1k_us_per_event"] = mean_micros(nanos, 0, kWindow, n);
  state.counters["last_1k_us_per_event"] = mean_micros(nanos, tokens - kWindow, tokens, n);
}
BENCHMARK(BM_StreamPathRunawayTest)
    ->ArgsProduct({{2000, 20000}, {0, 1}})
    ->ArgNames({"tokens", "incremental"})
    ->Unit(benchmark::kMillisecond);

// A channel that notes when each Token has been handed on to the page's channel.
class TimingChannel final : public Channel {
public:
  explicit TimingChannel(ChannelPtr inner) : inner_(std::move(inner)) {}
  bool send(const json::OrderedJson& message) override {
    const bool sent = inner_->send(message);
    if (message.value("type", "") == "Token") {
      sent_.push_back(Clock::now());
    }
    return sent;
  }
  std::vector<Clock::time_point> sent_;

private:
  ChannelPtr inner_;
};

// The real streamed call against a server on 127.0.0.1 that writes one event at a time with a
// short pause between writes: the time from the server's write of an event to its Token
// event having been handed to the channel (network, libcurl, framing, accumulation, guard
// and channel together).
void BM_StreamPathLoopbackLatency(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const std::chrono::microseconds gap(state.range(1));
  std::vector<std::string> lines;
  for (const std::string& piece : reply_pieces(tokens)) {
    lines.push_back(event_line(piece));
  }
  const std::string closing = closing_lines();

  std::mutex mutex;
  std::vector<Clock::time_point> written;
  httplib::Server server;
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& response) {
    auto next = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider("text/event-stream",
                                          [&, next](std::size_t, httplib::DataSink& sink) {
                                            if (*next == lines.size()) {
                                              sink.write(closing.data(), closing.size());
                                              sink.done();
                                              return true;
                                            }
                                            const std::string& line = lines[(*next)++];
                                            {
                                              std::lock_guard guard(mutex);
                                              written.push_back(Clock::now());
                                            }
                                            if (!sink.write(line.data(), line.size())) {
                                              return false;
                                            }
                                            std::this_thread::sleep_for(gap);
                                            return true;
                                          });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  setenv("PENNORK_ENDPOINT", endpoint.c_str(), 1);

  const net::HttpClient client;
  BenchLoop loop;
  const std::vector<nlohmann::json> messages = {{{"role", "user"}, {"content", "Go on."}}};
  std::vector<double> first;
  std::vector<double> last;
  std::vector<double> all;
  std::size_t runs = 0;
  for (auto _ : state) {
    {
      std::lock_guard guard(mutex);
      written.clear();
    }
    auto channel = std::make_shared<TimingChannel>(loop.open_channel());
    auto reply = chat::stream_chat_completion(client, "bench-key", "glm-5.2", messages, {},
                                              channel.get(), 8192, {});
    if (!reply || channel->sent_.size() != tokens) {
      state.SkipWithError(reply ? "not every piece became a Token" : reply.error().c_str());
      break;
    }
    std::lock_guard guard(mutex);
    for (std::size_t i = 0; i < tokens; ++i) {
      const double nanos =
          std::chrono::duration<double, std::nano>(channel->sent_[i] - written[i]).count();
      all.push_back(nanos);
      if (i < kWindow) {
        first.push_back(nanos);
      } else if (i >= tokens - kWindow) {
        last.push_back(nanos);
      }
    }
    channel.reset();
    loop.wait_for_ends(++runs);
  }
  server.stop();
  listener.join();
  unsetenv("PENNORK_ENDPOINT");
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens * runs));
  if (!all.empty()) {
    state.counters["first_1k_median_us"] = percentile_micros(first, 0.5);
    state.counters["first_1k_p99_us"] = percentile_micros(first, 0.99);
    state.counters["last_1k_median_us"] = percentile_micros(last, 0.5);
    state.counters["last_1k_p99_us"] = percentile_micros(last, 0.99);
    state.counters["max_us"] = percentile_micros(all, 1.0);
  }
}
BENCHMARK(BM_StreamPathLoopbackLatency)
    ->Args({2000, 200})
    ->Args({20000, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace quenbrix

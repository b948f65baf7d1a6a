// The program with more commands, for end-to-end tests of what no served command does yet:
// streaming on a channel, a blocking dialog from a worker, opening a path, a probe that
// counts the calls reaching it, for tests of what must never reach the back end, and an echo
// on the main thread, whose answers come in the order the calls were served, for tests of
// long calls and answers. It prints the window's navigation decisions, for tests that the
// window stayed on its page.
#include <atomic>

#include "command/command_args.h"
#include "navigation_log.h"
#include "run.h"

namespace quenbrix {

struct StreamRequest {
  std::uint32_t count = 0;
  std::uint32_t size = 0; // characters of padding per message
};

} // namespace quenbrix

template <> struct quenbrix::json::RecordTraits<quenbrix::StreamRequest> {
  static const RecordSchema<StreamRequest>& schema() {
    static const RecordSchema<StreamRequest> schema{
        "StreamRequest",
        {field("count", &StreamRequest::count), field("size", &StreamRequest::size)}};
    return schema;
  }
};

namespace quenbrix {
namespace {

CommandAnswer stream_command(const CommandArgs& args, CommandEnv&) {
  const StreamRequest& request = args.record<StreamRequest>("request");
  ChannelPtr channel = args.channel("onEvent");
  for (std::uint32_t i = 0; i < request.count; ++i) {
    json::OrderedJson message = json::OrderedJson::object();
    message["n"] = i;
    message["text"] = std::string(request.size, 'x');
    channel->send(message);
  }
  return json::OrderedJson(request.count);
}

CommandAnswer ask_command(const CommandArgs& args, CommandEnv& env) {
  MessageDialog dialog;
  dialog.title = args.string("title");
  dialog.message = "Proceed?";
  dialog.kind = DialogKind::warning;
  dialog.buttons = {"Yes", "No"};
  return json::OrderedJson(env.app->dialogs().show_message(dialog));
}

CommandAnswer open_path_command(const CommandArgs& args, CommandEnv& env) {
  Status opened = env.app->opener().open_path(args.string("path"));
  if (!opened) {
    return opened.failure();
  }
  return json::OrderedJson(nullptr);
}

std::atomic<int> probe_calls{0};

CommandAnswer probe_command(const CommandArgs&, CommandEnv&) {
  return json::OrderedJson(++probe_calls);
}

CommandAnswer probe_count_command(const CommandArgs&, CommandEnv&) {
  return json::OrderedJson(probe_calls.load());
}

CommandAnswer echo_command(const CommandArgs& args, CommandEnv&) {
  return json::OrderedJson(args.string("text"));
}

// The list of values as the back end received them (objects with their keys sorted).
CommandAnswer echo_items_command(const CommandArgs& args, CommandEnv&) {
  std::string text = "[";
  for (const json::Json& item : args.messages("items")) {
    if (text.size() > 1) {
      text += ',';
    }
    json::append_compact(text, item);
  }
  return json::Outgoing::written(text + "]");
}

} // namespace
} // namespace quenbrix

int main(int argc, char** argv) {
  using namespace quenbrix;
  linux_shell::run(
      argc, argv,
      {
          {"e2e_stream",
           Runs::task,
           {record_arg<StreamRequest>("request"), channel_arg("onEvent")},
           stream_command},
          {"e2e_ask", Runs::task, {string_arg("title")}, ask_command},
          {"e2e_open_path", Runs::task, {string_arg("path")}, open_path_command},
          {"e2e_probe", Runs::main_thread, {}, probe_command},
          {"e2e_probe_count", Runs::main_thread, {}, probe_count_command},
          {"e2e_echo", Runs::main_thread, {string_arg("text")}, echo_command},
          {"e2e_echo_items", Runs::main_thread, {message_list_arg("items")}, echo_items_command},
      },
      {}, e2e::print_navigation_decision);
}

/*
 * Ties the command names the page calls to the functions that serve them. The table is plain data:
 * the dispatcher looks a row up by name, reads the call's arguments as the row lists them, and
 * runs the row's body on the main thread or in a task. Argument keys are the link between page,
 * row and body, so a key changed here has to change in the other two as well.
 */
#include "app/command_table.h"

#include "chat/send_chat.h"
#include "conversations/conversation_commands.h"
#include "conversations/delete_all_data.h"
#include "conversations/history_settings.h"
#include "documents/document_text.h"
#include "images/image_generation.h"
#include "images/save_image.h"
#include "launcher/install_command.h"
#include "launcher/launcher_status.h"
#include "memories/memories.h"
#include "memories/memory_extraction.h"
#include "pricing/price_refresh.h"
#include "projects/projects.h"
#include "secrets/key_commands.h"
#include "settings/image_settings.h"
#include "settings/memory_settings.h"
#include "settings/search_settings.h"
#include "tools/search_test.h"
#include "usage/ledger.h"
#include "workspace/workspace_dir.h"

namespace quenbrix {

namespace {

// Adapts cancel_request to the form of a command body. The key read here must be the one in the
// command's row, since the arguments are stored under the row's keys. An id without a running
// request is not an error: its flag is created already set.
CommandAnswer cancel_request_command(const CommandArgs& args, CommandEnv& env) {
  cancel_request(env.cancellations, args.string("requestId"));
  // The command has no result of its own, so success is answered with a JSON null.
  return json::OrderedJson(nullptr);
}

} // namespace

// Builds the rows anew on each call. Names should stay unique, because the dispatcher stops at the
// first match and a second row of the same name would not be reached. Arguments are read in the
// order listed, so when several are wrong the failure names the first of them.
std::vector<CommandSpec> command_table() {
  using R = Runs;
  // A row marked main_thread runs inside the dispatch itself and holds up that thread until its
  // body returns; cancel_request is one, so a stop gets through even when no worker can take a
  // task. The generate_image row leaves the body empty and fills the place after it, the deferred
  // body, which answers through a reply it may keep past its return. Optional texts may be left
  // out of a call, while the other kinds fail when their key is missing.
  return {
      {"has_api_key", R::task, {}, has_api_key_command},
      {"save_api_key", R::task, {string_arg("key")}, save_api_key_command},
      {"get_key_hint", R::task, {}, get_key_hint_command},
      {"validate_key", R::task, {string_arg("key")}, validate_key_command},
      {"delete_api_key", R::task, {}, delete_api_key_command},
      {"check_connection", R::task, {}, check_connection_command},
      {"cancel_request", R::main_thread, {string_arg("requestId")}, cancel_request_command},
      {"get_search_settings", R::task, {}, get_search_settings_command},
      {"set_search_settings", R::task, {record_arg<SearchSettings>("settings")},
       set_search_settings_command},
      {"get_image_settings", R::task, {}, get_image_settings_command},
      {"set_image_settings", R::task, {record_arg<ImageSettings>("settings")},
       set_image_settings_command},
      {"get_memory_settings", R::main_thread, {}, get_memory_settings_command},
      {"set_memory_settings", R::main_thread, {record_arg<MemorySettings>("settings")},
       set_memory_settings_command},
      {"send_chat",
       R::task,
       {message_list_arg("messages"), boolean_arg("webSearch"), optional_string_arg("projectId"),
        optional_string_arg("conversationId"), optional_string_arg("requestId"),
        channel_arg("onEvent")},
       chat::send_chat_command},
      {"save_image", R::main_thread, {string_arg("dataUrl"), string_arg("path")},
       images::save_image_command},
      {"test_search", R::task, {}, tools::test_search_command},
      {"generate_image",
       R::task,
       {string_arg("prompt"), optional_string_arg("requestId")},
       {},
       images::generate_image_command},
      {"extract_document",
       R::task,
       {string_arg("name"), string_arg("dataBase64")},
       documents::extract_document_command},
      {"list_conversations", R::task, {}, list_conversations_command},
      {"load_conversation", R::task, {string_arg("id")}, load_conversation_command},
      {"save_conversation", R::task, {conversation_arg("conversation")},
       save_conversation_command},
      {"delete_conversation", R::task, {string_arg("id")}, delete_conversation_command},
      {"reveal_history_dir", R::task, {}, reveal_history_dir_command},
      {"delete_all_data", R::task, {}, delete_all_data_command},
      {"get_history_settings", R::main_thread, {}, get_history_settings_command},
      {"set_history_settings", R::main_thread, {record_arg<HistorySettings>("settings")},
       set_history_settings_command},
      {"list_projects", R::task, {}, list_projects_command},
      {"get_project", R::task, {string_arg("id")}, get_project_command},
      {"save_project", R::task, {record_arg<Project>("project")}, save_project_command},
      {"delete_project", R::task, {string_arg("id")}, delete_project_command},
      {"get_workspace_dir", R::task, {}, get_workspace_dir_command},
      {"set_workspace_dir", R::task, {string_arg("dir")}, set_workspace_dir_command},
      {"reveal_workspace_dir", R::task, {}, reveal_workspace_dir_command},
      {"list_memories", R::task, {}, list_memories_command},
      {"add_memories", R::task, {string_list_arg("texts")}, add_memories_command},
      {"delete_memory", R::task, {string_arg("id")}, delete_memory_command},
      {"extract_memories", R::task, {message_list_arg("messages")}, extract_memories_command},
      {"get_usage_summary", R::main_thread, {}, get_usage_summary_command},
      {"reset_usage", R::main_thread, {}, reset_usage_command},
      {"update_pricing", R::task, {}, update_pricing_command},
      {"dudavi_zuz_status", R::task, {}, launcher::dudavi_zuz_status_command},
      {"install_dudavi_zuz", R::task, {channel_arg("onLine")},
       launcher::install_dudavi_zuz_command},
  };
}

} // namespace quenbrix

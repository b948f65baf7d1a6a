// The chat and what outlives its view: the session a view works through, the running turns,
// the messages, the files picked for a message or a project, the memory suggestions, and
// what a page loaded again takes back.
export { ChatSession } from "./chat_session.svelte.js";
export { copy_response_text } from "./messages.js";
export { add_project_files, project_to_save } from "./project_files.js";
export { rebuild_ticks } from "./memory_suggestions.js";
export { running_turns } from "./running_turns.svelte.js";
export {
  code_name,
  forget_start,
  is_stuck_preview,
  keep_session,
  preview_closed,
  preview_opened,
  resume_session,
  session_of,
  take_recovered_session,
} from "./recovery.js";

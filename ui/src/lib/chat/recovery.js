// Taking the user back to where they were after the page was loaded again because it stopped
// answering (an artifact's script that never yields holds the page's one thread, sandbox or
// not) or because its web process was lost. The shell then loads the page with the fragment
// "#recovered". What the page had only in memory is gone; what it needs to carry on is kept
// in local storage as it changes: the shown conversation, the composer, the running turns,
// the text of the replies being written and the preview on screen. The preview that was on screen when the page stopped is
// remembered as stuck, and opens as code from then on.
import { invoke } from "../bridge/index.js";
import { append_failure } from "./messages.js";

const SESSION_KEY = "recoverySession";
const OPEN_PREVIEW_KEY = "recoveryOpenPreview";
const STUCK_PREVIEWS_KEY = "stuckPreviews";
// Enough for every artifact a user would try again; the oldest go first.
const MAX_STUCK_PREVIEWS = 50;
export const RECOVERED_FRAGMENT = "#recovered";

// What a reply being written says at its end when the page was lost before it ended.
const INTERRUPTED_REASON =
  "This reply was cut off: the window stopped responding and was loaded again.";
export const INTERRUPTED_TEXT = "⚠️ " + INTERRUPTED_REASON;
const REPLIES_KEY = "recoveryReplies";
// How often the text of a reply being written is kept at most: a reply grows by every frame,
// and local storage writes the whole text each time.
const KEEP_REPLY_EVERY_MS = 500;

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read_json(key, fallback) {
  try {
    const text = storage()?.getItem(key);
    return text ? JSON.parse(text) : fallback;
  } catch {
    return fallback;
  }
}

function write_json(key, value) {
  try {
    if (value === null) {
      storage()?.removeItem(key);
    } else {
      storage()?.setItem(key, JSON.stringify(value));
    }
  } catch (error) {
    console.error("Could not keep the page's state:", error);
  }
}

// A short name for an artifact's code (FNV-1a over its UTF-16 units, with its length).
export function code_name(code) {
  const text = String(code ?? "");
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193) >>> 0;
  }
  return `${text.length}:${hash.toString(36)}`;
}

let start = null;

// Read once per page: whether the shell loaded it again after losing it, and what it kept.
// A recovered start marks the preview then on screen as stuck.
function start_state() {
  if (start !== null) {
    return start;
  }
  const recovered = globalThis.location?.hash === RECOVERED_FRAGMENT;
  const session = recovered ? read_json(SESSION_KEY, null) : null;
  if (recovered) {
    const open = read_json(OPEN_PREVIEW_KEY, null);
    if (typeof open === "string") {
      const stuck = read_json(STUCK_PREVIEWS_KEY, []).filter((name) => name !== open);
      write_json(STUCK_PREVIEWS_KEY, [...stuck, open].slice(-MAX_STUCK_PREVIEWS));
    }
    // A later reload of the page is no recovery.
    try {
      globalThis.history?.replaceState(null, "", globalThis.location.pathname);
    } catch {
      // Only the fragment stays.
    }
  }
  write_json(OPEN_PREVIEW_KEY, null);
  const replies = recovered ? read_json(REPLIES_KEY, {}) : {};
  write_json(REPLIES_KEY, null);
  start = { recovered, session, taken: false, replies };
  return start;
}

export function was_recovered() {
  return start_state().recovered;
}

// The session to carry on with, once: only the first chat view after a recovery gets it.
export function take_recovered_session() {
  const state = start_state();
  if (state.taken || !state.recovered) {
    return null;
  }
  state.taken = true;
  return state.session && typeof state.session === "object" ? state.session : null;
}

// The chat view's state that a recovery brings back.
export function keep_session(session) {
  start_state();
  write_json(SESSION_KEY, session);
}

export function preview_opened(code) {
  start_state();
  write_json(OPEN_PREVIEW_KEY, code_name(code));
}

export function preview_closed(code) {
  if (read_json(OPEN_PREVIEW_KEY, null) === code_name(code)) {
    write_json(OPEN_PREVIEW_KEY, null);
  }
}

// Whether this code's preview was on screen when the page stopped answering.
export function is_stuck_preview(code) {
  start_state();
  return read_json(STUCK_PREVIEWS_KEY, []).includes(code_name(code));
}

// The text of the replies being written, by conversation id: what the page has only in memory
// until the turn ends. Kept at once when nothing was kept for a while, else a little later.
const waiting_replies = new Map();
let last_kept = -Infinity;
let keep_timer = null;

function keep_waiting_replies() {
  keep_timer = null;
  last_kept = Date.now();
  const replies = read_json(REPLIES_KEY, {});
  for (const [id, text] of waiting_replies) {
    replies[id] = text;
  }
  waiting_replies.clear();
  write_json(REPLIES_KEY, replies);
}

export function keep_reply(id, text) {
  start_state();
  waiting_replies.set(id, text);
  if (keep_timer !== null) {
    return;
  }
  const wait = last_kept + KEEP_REPLY_EVERY_MS - Date.now();
  if (wait <= 0) {
    keep_waiting_replies();
  } else {
    keep_timer = setTimeout(keep_waiting_replies, wait);
  }
}

// The turn of `id` ended and stored its reply.
export function forget_reply(id) {
  waiting_replies.delete(id);
  const replies = read_json(REPLIES_KEY, null);
  if (replies && Object.hasOwn(replies, id)) {
    delete replies[id];
    write_json(REPLIES_KEY, Object.keys(replies).length > 0 ? replies : null);
  }
}

// For tests: the page starts again.
export function forget_start() {
  start = null;
  clearTimeout(keep_timer);
  keep_timer = null;
  waiting_replies.clear();
  last_kept = -Infinity;
}

// What `keep_session` keeps of the chat view.
export function session_of(chat) {
  return {
    conversation_id: chat.current_id,
    stored: chat.messages.length > 0,
    active_project_id: chat.active_project_id,
    composer_text: chat.composer_text,
    web_search: chat.web_search,
    sidebar_open: chat.sidebar_open,
    running: Object.entries(chat.running_ids),
  };
}

// A turn whose page was lost: nothing reads its channel any more, so it is stopped, and the
// reply its opening save stored empty gets the text kept of it and says that it was cut off.
async function end_lost_turn(chat, id, request_id) {
  invoke("cancel_request", { requestId: request_id }).catch((error) =>
    console.error("Could not stop the request:", error),
  );
  let conversation;
  try {
    conversation = await invoke("load_conversation", { id });
  } catch {
    // Never stored (an image turn stores nothing before it ends).
    return;
  }
  const messages = Array.isArray(conversation?.messages) ? conversation.messages : [];
  const last = messages.at(-1);
  if (last?.role === "assistant" && !last.text && !last.image) {
    const kept = start_state().replies?.[id];
    last.text = typeof kept === "string" ? kept : "";
    append_failure(last, INTERRUPTED_REASON);
    last.status = "";
    await chat.save_chat(id, messages, conversation.project_id ?? null);
  }
}

// Brings the chat view back to the kept session: its conversation open (without opening an
// artifact), the composer's text and switches, the sidebar.
export async function resume_session(chat, session) {
  const running = Array.isArray(session.running) ? session.running : [];
  await Promise.all(
    running
      .filter((entry) => Array.isArray(entry) && typeof entry[0] === "string")
      .map(([id, request_id]) => end_lost_turn(chat, id, request_id)),
  );
  await chat.reload_conversations();
  const id = session.conversation_id;
  if (session.stored && chat.conversations.some((c) => c.id === id)) {
    await chat.open_conversation(id);
  } else if (typeof session.active_project_id === "string") {
    chat.active_project_id = session.active_project_id;
    chat.project_id = session.active_project_id;
  }
  if (typeof session.composer_text === "string" && chat.composer_text === "") {
    chat.composer_text = session.composer_text;
  }
  chat.web_search = session.web_search === true;
  chat.remember_modes();
  chat.sidebar_open = session.sidebar_open === true;
}

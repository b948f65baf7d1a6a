// The state of the chat view and everything it does with it: sending, stopping, opening,
// starting and deleting conversations, and the project operations the sidebar and the editor
// call back. The turns themselves, and what they need beyond this view's life, are kept in
// the running turns, which outlive every view.
import { invoke, save_dialog } from "../bridge/index.js";
import { start_loading_markdown } from "../markdown/index.js";
import {
  any_finished_artifact,
  finished_artifacts,
  holds_finished_artifact,
} from "../reply/index.js";
import { read_attachments } from "./attachments.js";
import { extraction_messages, merge_suggestions } from "./memory_suggestions.js";
import { image_available, image_extension, with_saved_entry } from "./messages.js";
import { running_turns } from "./running_turns.svelte.js";
import { new_id, now_iso } from "../shared.js";

function log(label) {
  return (error) => console.error(label, error);
}

function next_frame(fn) {
  if (typeof globalThis.requestAnimationFrame === "function") {
    globalThis.requestAnimationFrame(fn);
  } else {
    setTimeout(fn, 16);
  }
}

export class ChatSession {
  messages = $state([]);
  current_id = $state(new_id());
  project_id = $state(null);
  composer_text = $state("");
  pending_attachments = $state([]);
  web_search = $state(false);
  image_mode = $state(false);
  image_available = $state(false);
  has_key = $state(true);
  connection = $state("checking");
  conversations = $state([]);
  sidebar_open = $state(false);
  projects = $state([]);
  active_project_id = $state(null);
  editing_project = $state(null);
  auto_memory = $state(true);
  memory_suggestions = $state([]);
  // Why the chosen suggestions could not be stored; the toast stays with them meanwhile.
  memory_failure = $state("");
  selected_artifact = $state(null);
  copied = $state(null);

  #modes = new Map();
  #open_request = 0;
  // Conversations already asked for memory suggestions in this view's life.
  #asked = new Set();
  // Picks are read one after another, so their chips come in the order they were picked.
  #reading = Promise.resolve();

  // scroll(forced): keep the thread at its end; frame(fn): run fn before the next paint;
  // turns: the running turns this view shows (the page's own unless a test gives others).
  // A new session is the view shown from now on, until close().
  constructor({ scroll = () => {}, frame = next_frame, turns = running_turns } = {}) {
    this.scroll = scroll;
    this.frame = frame;
    this.turns = turns;
    turns.show(this);
  }

  close() {
    this.turns.hide(this);
  }

  get running_ids() {
    return this.turns.running_ids;
  }

  get done_ids() {
    return this.turns.done_ids;
  }

  get live_messages() {
    return this.turns.live_messages;
  }

  get stopped_requests() {
    return this.turns.stopped_requests;
  }

  get running() {
    return this.turns.is_running(this.current_id);
  }

  // The reply still being written lists only its closed blocks.
  finished_artifacts = $derived(
    finished_artifacts(this.messages, this.running ? this.messages.at(-1) : null),
  );
  // Whether there is any, for the header's button: known without the whole list.
  has_finished_artifacts = $derived(
    any_finished_artifact(this.messages, this.running ? this.messages.at(-1) : null),
  );

  // The panel shows while the selection names an entry; a list grown shorter shows none.
  get artifact_shown() {
    const index = this.selected_artifact;
    return Number.isInteger(index) && index >= 0 && index < this.finished_artifacts.length;
  }

  // image_saves: settles once the image settings saves still under way (the settings page
  // may have been left before they answered) have answered; null when none is.
  start(image_saves = null) {
    invoke("has_api_key")
      .then((answer) => (this.has_key = Boolean(answer)))
      .catch(() => {});
    this.refresh_connection();
    const read_image_settings = () =>
      invoke("get_image_settings")
        .then((answer) => (this.image_available = image_available(answer)))
        .catch(() => {});
    if (image_saves === null) {
      read_image_settings();
    } else {
      image_saves.then(read_image_settings);
    }
    this.reload_projects();
    invoke("get_memory_settings")
      .then((answer) => {
        if (answer && typeof answer === "object" && "auto_memory" in answer) {
          this.auto_memory = Boolean(answer.auto_memory);
        }
      })
      .catch(() => {});
    this.reload_conversations();
  }

  async refresh_connection() {
    this.connection = "checking";
    try {
      this.connection = await invoke("check_connection");
    } catch {
      this.connection = "error";
    }
  }

  async reload_conversations() {
    try {
      // A save or a deletion asked in an earlier view may still be under way.
      const pending = this.turns.all_settled();
      if (pending !== null) {
        await pending;
      }
      const list = await invoke("list_conversations");
      this.conversations = Array.isArray(list) ? list : [];
    } catch (error) {
      console.error("Could not list conversations:", error);
    }
  }

  async reload_projects() {
    try {
      const list = await invoke("list_projects");
      this.projects = Array.isArray(list) ? list : [];
    } catch (error) {
      console.error("Could not list projects:", error);
    }
  }

  save_chat(id, messages, project_id) {
    return this.turns.save(id, messages, project_id);
  }

  // What the running turns tell the view on screen, whichever view started them.
  connection_answered() {
    if (this.connection !== "ok") {
      this.connection = "ok";
    }
  }

  follow_turn(id) {
    if (id === this.current_id) {
      this.scroll(false);
    }
  }

  turn_ended(id, reply) {
    if (id !== this.current_id) {
      return;
    }
    this.scroll(false);
    if (holds_finished_artifact(reply.text)) {
      this.selected_artifact = this.finished_artifacts.length - 1;
    }
  }

  conversation_saved(entry) {
    this.conversations = with_saved_entry(this.conversations, entry);
  }

  // The view has one composer, which keeps its text across conversations; a pick's files
  // land among its chips as each is read, into the list the composer shows at that moment.
  // A file still being read when a message is sent waits there for the next message; one
  // still being read when another conversation or a new chat is opened shows there (the
  // switch dropped only the chips already read). No picked file is ever dropped unseen.
  attach_files(files) {
    const picked = Array.from(files ?? []);
    const add = (attachment) => this.pending_attachments.push(attachment);
    this.#reading = this.#reading.then(() => read_attachments(picked, add)).catch(() => {});
    return this.#reading;
  }

  send_message() {
    const text = this.composer_text.trim();
    const attachments = $state
      .snapshot(this.pending_attachments)
      .filter((a) => a.kind !== "error");
    if ((text === "" && attachments.length === 0) || this.running) {
      return Promise.resolve();
    }
    const turn = {
      id: this.current_id,
      project_id: this.project_id,
      messages: this.messages,
      request_id: new_id(),
    };
    this.composer_text = "";
    let finished;
    if (this.image_mode) {
      // The attachments stay in the composer, unsent.
      finished = this.turns.image_turn(turn, text);
    } else {
      this.pending_attachments = [];
      finished = this.turns.chat_turn(turn, text, attachments, this.web_search, this.frame);
    }
    this.scroll(true);
    return finished;
  }

  stop_request() {
    this.turns.stop(this.current_id);
  }

  remember_modes() {
    this.#modes.set(this.current_id, { web_search: this.web_search, image_mode: this.image_mode });
  }

  restore_modes() {
    const modes = this.#modes.get(this.current_id);
    this.web_search = modes?.web_search ?? false;
    this.image_mode = this.image_available ? (modes?.image_mode ?? false) : false;
  }

  toggle_web_search() {
    this.web_search = !this.web_search;
    this.remember_modes();
  }

  // Answers false when image generation is not set up, and the caller opens the settings.
  toggle_image_mode() {
    if (!this.image_available) {
      return false;
    }
    this.image_mode = !this.image_mode;
    this.remember_modes();
    return true;
  }

  async open_conversation(id) {
    if (id === this.current_id) {
      return;
    }
    const request = ++this.#open_request;
    this.suggest_memories();
    this.remember_modes();
    delete this.done_ids[id];
    let messages = this.live_messages.get(id);
    if (messages === undefined) {
      // The thread's rendering is read while the conversation loads.
      start_loading_markdown();
      try {
        // What a turn or a deletion still has to store comes first: an earlier copy is no
        // copy to show.
        await this.turns.settled(id);
        const conversation = await invoke("load_conversation", { id });
        messages = Array.isArray(conversation?.messages) ? conversation.messages : [];
      } catch (error) {
        console.error("Could not open conversation:", error);
        return;
      }
      // A later choice has been made while this one loaded.
      if (request !== this.#open_request) {
        return;
      }
      // The turn may have started or ended meanwhile; its own array is the one to show.
      messages = this.live_messages.get(id) ?? messages;
    }
    this.messages = messages;
    this.current_id = id;
    this.restore_modes();
    const entry = this.conversations.find((c) => c.id === id);
    this.project_id = entry?.project_id ?? null;
    this.active_project_id = entry?.project_id ?? null;
    this.selected_artifact = null;
    this.pending_attachments = [];
    this.scroll(true);
  }

  new_chat() {
    this.#open_request++;
    this.remember_modes();
    this.messages = [];
    this.selected_artifact = null;
    this.pending_attachments = [];
    this.composer_text = "";
    this.current_id = new_id();
    this.project_id = this.active_project_id;
    this.remember_modes();
  }

  async delete_chat(id) {
    if (!(await this.turns.delete(id))) {
      return;
    }
    if (id === this.current_id) {
      this.new_chat();
    }
    await this.reload_conversations();
  }

  new_project() {
    const now = now_iso();
    this.editing_project = {
      id: new_id(),
      name: "New project",
      instructions: "",
      files: [],
      created_at: now,
      updated_at: now,
    };
  }

  // The sidebar's "New chat": the conversation being left is offered for memory first
  // (deleting the shown conversation starts a new chat without that).
  leave_for_new_chat() {
    this.suggest_memories();
    this.new_chat();
  }

  select_project(id) {
    this.suggest_memories();
    this.active_project_id = id;
    this.new_chat();
  }

  exit_project() {
    this.active_project_id = null;
  }

  async edit_project(id) {
    try {
      this.editing_project = await invoke("get_project", { id });
    } catch (error) {
      console.error("Could not open project:", error);
    }
  }

  async save_project(project) {
    try {
      await invoke("save_project", { project });
    } catch (error) {
      console.error("Could not save project:", error);
      return;
    }
    this.editing_project = null;
    await this.reload_projects();
  }

  async delete_project(id) {
    try {
      await invoke("delete_project", { id });
    } catch (error) {
      console.error("Could not delete project:", error);
      return;
    }
    this.editing_project = null;
    if (this.active_project_id === id) {
      this.active_project_id = null;
    }
    if (this.project_id === id) {
      this.project_id = null;
    }
    await Promise.all([this.reload_projects(), this.reload_conversations()]);
  }

  // Asks, without waiting, for facts worth remembering from the conversation being left.
  suggest_memories() {
    if (!this.auto_memory) {
      return;
    }
    const id = this.current_id;
    if (this.#asked.has(id)) {
      return;
    }
    const messages = extraction_messages($state.snapshot(this.messages));
    if (messages === null) {
      return;
    }
    this.#asked.add(id);
    invoke("extract_memories", { messages })
      .then((answer) => {
        this.memory_suggestions = merge_suggestions(this.memory_suggestions, answer);
      })
      .catch(log("Memory extraction failed:"));
  }

  async save_memories(facts) {
    if (facts.length > 0) {
      try {
        await invoke("add_memories", { texts: facts });
      } catch (error) {
        console.error("Could not save memories:", error);
        this.memory_failure = String(error);
        return;
      }
    }
    this.dismiss_memories();
  }

  dismiss_memories() {
    this.memory_failure = "";
    this.memory_suggestions = [];
  }

  toggle_artifacts() {
    this.selected_artifact = this.artifact_shown ? null : this.finished_artifacts.length - 1;
  }

  open_artifact(segment) {
    const list = this.finished_artifacts;
    const index = list.findIndex((a) => a.code === segment.code);
    this.selected_artifact = index >= 0 ? index : list.length - 1;
  }

  // Answers the failure's text for the message to show beside its button, or null.
  async download_image(data_url) {
    const extension = image_extension(data_url);
    try {
      const path = await save_dialog({
        defaultPath: "generated-image." + extension,
        filters: [{ name: "Image", extensions: [extension] }],
      });
      if (typeof path === "string" && path !== "") {
        await invoke("save_image", { dataUrl: data_url, path });
      }
      return null;
    } catch (error) {
      console.error("Could not save the image:", error);
      return String(error);
    }
  }
}

// The state of the chat view and everything it does with it: turns (several at once, in
// different conversations), stopping, saving, opening, starting and deleting conversations,
// and the project operations the sidebar and the editor call back.
import { Channel, invoke, save_dialog } from "./bridge.js";
import { finished_artifacts, holds_finished_artifact } from "./artifacts.js";
import { read_attachments } from "./attachments.js";
import { extraction_messages, merge_suggestions } from "./memory_suggestions.js";
import {
  STOPPED_TEXT,
  append_failure,
  apply_stream_event,
  build_api_messages,
  chat_placeholder,
  conversation_title,
  finish_reply,
  image_available,
  image_extension,
  image_placeholder,
  user_message,
  with_saved_entry,
} from "./messages.js";
import { new_id, now_iso } from "./shared.js";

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
  selected_artifact = $state(null);
  copied = $state(null);
  running_ids = $state({});
  done_ids = $state({});

  // The arrays running turns write into, and the stops asked for; neither is drawn.
  live_messages = new Map();
  stopped_requests = new Set();

  #modes = new Map();
  #queues = new Map();
  #deleted = new Set();
  #open_request = 0;
  // Conversations already asked for memory suggestions in this view's life.
  #asked = new Set();
  // Picks are read one after another, so their chips come in the order they were picked.
  #reading = Promise.resolve();

  // scroll(forced): keep the thread at its end; frame(fn): run fn before the next paint.
  constructor({ scroll = () => {}, frame = next_frame } = {}) {
    this.scroll = scroll;
    this.frame = frame;
  }

  get running() {
    return this.running_ids[this.current_id] !== undefined;
  }

  // The reply still being written lists only its closed blocks.
  finished_artifacts = $derived(
    finished_artifacts(this.messages, this.running ? this.messages.at(-1) : null),
  );

  // The panel shows while the selection names an entry; a list grown shorter shows none.
  get artifact_shown() {
    const index = this.selected_artifact;
    return Number.isInteger(index) && index >= 0 && index < this.finished_artifacts.length;
  }

  start() {
    invoke("has_api_key")
      .then((answer) => (this.has_key = Boolean(answer)))
      .catch(() => {});
    this.refresh_connection();
    invoke("get_image_settings")
      .then((answer) => (this.image_available = image_available(answer)))
      .catch(() => {});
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

  // Saves and deletions of one conversation run one after another, in the order asked.
  #serialize(id, job) {
    const tail = (this.#queues.get(id) ?? Promise.resolve()).then(job);
    const settled = tail.catch(() => {});
    this.#queues.set(id, settled);
    settled.then(() => {
      if (this.#queues.get(id) === settled) {
        this.#queues.delete(id);
      }
    });
    return tail;
  }

  save_chat(id, messages, project_id) {
    return this.#serialize(id, async () => {
      // A conversation deleted meanwhile stays deleted, whatever its turn still saves.
      if (this.#deleted.has(id) || messages.length === 0) {
        return;
      }
      const stored = $state.snapshot(messages);
      const conversation = {
        id,
        title: conversation_title(stored),
        updated_at: now_iso(),
        messages: stored,
        project_id: project_id ?? null,
      };
      try {
        const saved = await invoke("save_conversation", { conversation });
        if (saved === true && !this.#deleted.has(id)) {
          const { title, updated_at } = conversation;
          this.conversations = with_saved_entry(this.conversations, {
            id,
            title,
            updated_at,
            project_id: conversation.project_id,
          });
        }
      } catch (error) {
        console.error("Could not save conversation:", error);
      }
    });
  }

  register_running(id, messages, request_id) {
    this.running_ids[id] = request_id;
    this.live_messages.set(id, messages);
  }

  unregister_running(id, request_id) {
    if (this.running_ids[id] !== request_id) {
      return;
    }
    delete this.running_ids[id];
    this.live_messages.delete(id);
    if (id !== this.current_id) {
      this.done_ids[id] = true;
    }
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
    return this.image_mode
      ? this.#image_turn(turn, text)
      : this.#chat_turn(turn, text, attachments);
  }

  async #chat_turn(turn, text, attachments) {
    const { id, project_id, messages, request_id } = turn;
    const web_search = this.web_search;
    this.composer_text = "";
    this.pending_attachments = [];
    messages.push(user_message(text, attachments));
    messages.push(chat_placeholder());
    // The proxy of the pushed record, not the record itself, carries the updates to the view.
    const reply = messages[messages.length - 1];
    this.register_running(id, messages, request_id);
    this.save_chat(id, messages, project_id);
    this.scroll(true);
    const api_messages = build_api_messages($state.snapshot(messages.slice(0, -1)), web_search);

    // Events are applied in arrival order, all of a frame's at once: a fast stream costs
    // one render per frame, not one per token.
    const waiting = [];
    let scheduled = false;
    const apply_waiting = () => {
      scheduled = false;
      if (waiting.length === 0) {
        return;
      }
      let follow = false;
      // A run of Token events is one append: the reply changes once, not once per piece.
      let pieces = [];
      const apply = (event) => {
        if (apply_stream_event(reply, event) && this.connection !== "ok") {
          this.connection = "ok";
        }
      };
      for (const event of waiting.splice(0)) {
        if (event?.type === "Token") {
          pieces.push(String(event.data ?? ""));
        } else {
          if (pieces.length > 0) {
            apply({ type: "Token", data: pieces.join("") });
            pieces = [];
          }
          apply(event);
        }
        follow ||= ["Token", "Status", "Error"].includes(event?.type);
      }
      if (pieces.length > 0) {
        apply({ type: "Token", data: pieces.join("") });
      }
      if (follow && this.current_id === id) {
        this.scroll(false);
      }
    };
    const channel = new Channel((event) => {
      waiting.push(event);
      if (!scheduled) {
        scheduled = true;
        this.frame(apply_waiting);
      }
    });

    try {
      await invoke("send_chat", {
        messages: api_messages,
        webSearch: web_search,
        projectId: project_id ?? null,
        conversationId: id,
        requestId: request_id,
        onEvent: channel,
      });
      apply_waiting();
    } catch (failure) {
      apply_waiting();
      append_failure(reply, failure);
      this.refresh_connection();
    }

    finish_reply(reply, this.stopped_requests.has(request_id));
    this.stopped_requests.delete(request_id);
    this.unregister_running(id, request_id);
    if (this.current_id === id) {
      this.scroll(false);
    }
    // Stored before its artifact opens: a preview whose script never yields stops the page
    // until the shell loads it again, and the reply must be on disk by then.
    await this.save_chat(id, messages, project_id);
    if (this.current_id === id && holds_finished_artifact(reply.text)) {
      this.selected_artifact = this.finished_artifacts.length - 1;
    }
  }

  async #image_turn(turn, text) {
    const { id, project_id, messages, request_id } = turn;
    this.composer_text = "";
    messages.push(user_message(text, []));
    messages.push(image_placeholder());
    const reply = messages[messages.length - 1];
    this.register_running(id, messages, request_id);
    this.scroll(true);
    try {
      const answer = await invoke("generate_image", { prompt: text, requestId: request_id });
      reply.image = answer?.image ?? null;
      if (answer?.model !== undefined) {
        reply.model = answer.model;
      }
    } catch (failure) {
      const reason = String(failure);
      reply.text = reason === "Stopped." ? STOPPED_TEXT : "⚠️ " + reason;
    }
    reply.status = "";
    this.unregister_running(id, request_id);
    this.stopped_requests.delete(request_id);
    if (this.current_id === id) {
      this.scroll(false);
    }
    await this.save_chat(id, messages, project_id);
  }

  stop_request() {
    const request_id = this.running_ids[this.current_id];
    if (request_id === undefined) {
      return;
    }
    this.stopped_requests.add(request_id);
    invoke("cancel_request", { requestId: request_id }).catch(log("Could not stop the request:"));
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
      try {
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
    const request_id = this.running_ids[id];
    if (request_id !== undefined) {
      this.stopped_requests.add(request_id);
      invoke("cancel_request", { requestId: request_id }).catch(() => {});
      this.unregister_running(id, request_id);
    }
    this.#deleted.add(id);
    await this.#serialize(id, async () => {
      try {
        await invoke("delete_conversation", { id });
      } catch (error) {
        // Still stored, so later saves of it go on.
        this.#deleted.delete(id);
        console.error("Could not delete conversation:", error);
        return;
      }
      if (id === this.current_id) {
        this.new_chat();
      }
      await this.reload_conversations();
    });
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
      await invoke("add_memories", { texts: facts }).catch(log("Could not save memories:"));
    }
    this.memory_suggestions = [];
  }

  dismiss_memories() {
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

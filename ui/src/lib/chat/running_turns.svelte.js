// The chat turns of the page and what outlives the chat view they started in: the view is made
// anew after every visit to the settings or the guide, while a reply may still be streaming.
// Here are the conversations that run, the arrays their replies grow in, the stops asked for,
// the conversations deleted, and the queue of each conversation's saves and deletion. A turn
// shows itself through the chat view shown at that moment, if any.
import { Channel, invoke } from "../bridge/index.js";
import {
  STOPPED_TEXT,
  append_failure,
  apply_stream_event,
  build_api_messages,
  chat_placeholder,
  conversation_title,
  finish_reply,
  image_placeholder,
  user_message,
} from "./messages.js";
import { forget_reply, keep_reply } from "./recovery.js";
import { now_iso } from "../shared.js";

// What a turn asks of the chat view shown now (ChatSession):
//   current_id                  the conversation on screen
//   connection_answered()       a Token came, so Scaleway answers
//   refresh_connection()        after a failed turn
//   follow_turn(id)             the reply of `id` grew or changed
//   turn_ended(id, reply)       the turn of `id` has ended with `reply`
//   conversation_saved(entry)   a save stored the conversation `entry` describes
export class RunningTurns {
  // Conversation id to the request id of its running turn, chat or image.
  running_ids = $state({});
  // Conversation id to true for a turn that ended while that conversation was not shown.
  done_ids = $state({});
  // Conversation id to the very array its running turn writes into; not drawn itself.
  live_messages = new Map();
  // Request ids a stop was asked for.
  stopped_requests = new Set();

  #deleted = new Set();
  #queues = new Map();
  #view = null;

  // The chat view being shown; a view that goes away hands over to no view.
  show(view) {
    this.#view = view;
  }

  hide(view) {
    if (this.#view === view) {
      this.#view = null;
    }
  }

  #shown(id) {
    return this.#view !== null && this.#view.current_id === id;
  }

  is_running(id) {
    return this.running_ids[id] !== undefined;
  }

  register(id, messages, request_id) {
    this.running_ids[id] = request_id;
    this.live_messages.set(id, messages);
  }

  unregister(id, request_id) {
    if (this.running_ids[id] !== request_id) {
      return;
    }
    delete this.running_ids[id];
    this.live_messages.delete(id);
    if (!this.#shown(id)) {
      this.done_ids[id] = true;
    }
  }

  // Asks the running turn of `id` to stop. The turn ends when its command answers.
  stop(id, on_failure = (error) => console.error("Could not stop the request:", error)) {
    const request_id = this.running_ids[id];
    if (request_id === undefined) {
      return null;
    }
    this.stopped_requests.add(request_id);
    invoke("cancel_request", { requestId: request_id }).catch(on_failure);
    return request_id;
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

  // Resolves once every save and deletion of `id` asked so far has answered.
  settled(id) {
    return this.#queues.get(id) ?? Promise.resolve();
  }

  // Resolves once every save and deletion asked so far has answered; null when none is
  // under way.
  all_settled() {
    return this.#queues.size === 0 ? null : Promise.all([...this.#queues.values()]);
  }

  save(id, messages, project_id) {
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
          this.#view?.conversation_saved({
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

  // Stops the conversation's turn, if one runs, and deletes it once its queued saves have
  // answered. Answers whether it was deleted.
  delete(id) {
    const request_id = this.stop(id, () => {});
    if (request_id !== null) {
      this.unregister(id, request_id);
    }
    this.#deleted.add(id);
    return this.#serialize(id, async () => {
      try {
        await invoke("delete_conversation", { id });
        return true;
      } catch (error) {
        // Still stored, so later saves of it go on.
        this.#deleted.delete(id);
        console.error("Could not delete conversation:", error);
        return false;
      }
    });
  }

  // Before every conversation is deleted at once: the running turns stop and store nothing
  // more, even when the deletion fails, since they were stopped for it. Answers what
  // all_settled() does.
  forget_all() {
    for (const [id, request_id] of Object.entries(this.running_ids)) {
      this.stop(id, () => {});
      this.unregister(id, request_id);
      delete this.done_ids[id];
      this.#deleted.add(id);
    }
    return this.all_settled();
  }

  // A chat turn: `turn` holds the conversation's id, project id and message array and the
  // request id; `frame` runs a function before the next paint.
  async chat_turn(turn, text, attachments, web_search, frame) {
    const { id, project_id, messages, request_id } = turn;
    messages.push(user_message(text, attachments));
    messages.push(chat_placeholder());
    // The proxy of the pushed record, not the record itself, carries the updates to the view.
    const reply = messages[messages.length - 1];
    this.register(id, messages, request_id);
    this.save(id, messages, project_id);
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
        if (apply_stream_event(reply, event)) {
          this.#view?.connection_answered();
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
      if (follow) {
        // Should the page be lost before the turn ends, what it wrote so far stays.
        keep_reply(id, reply.text);
        this.#view?.follow_turn(id);
      }
    };
    const channel = new Channel((event) => {
      waiting.push(event);
      if (!scheduled) {
        scheduled = true;
        frame(apply_waiting);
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
      this.#view?.refresh_connection();
    }

    finish_reply(reply, this.stopped_requests.has(request_id));
    this.stopped_requests.delete(request_id);
    this.unregister(id, request_id);
    this.#view?.follow_turn(id);
    // Stored before its artifact opens: a preview whose script never yields stops the page
    // until the shell loads it again, and the reply must be on disk by then.
    await this.save(id, messages, project_id);
    forget_reply(id);
    this.#view?.turn_ended(id, reply);
  }

  async image_turn(turn, text) {
    const { id, project_id, messages, request_id } = turn;
    messages.push(user_message(text, []));
    messages.push(image_placeholder());
    const reply = messages[messages.length - 1];
    this.register(id, messages, request_id);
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
    this.unregister(id, request_id);
    this.stopped_requests.delete(request_id);
    this.#view?.follow_turn(id);
    await this.save(id, messages, project_id);
  }
}

// The page's one set of turns, for every chat view it makes.
export const running_turns = new RunningTurns();

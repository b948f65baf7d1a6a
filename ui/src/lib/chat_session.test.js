// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ChatSession } from "./chat_session.svelte.js";

// Stands in for the shell's bridge: commands answer through per-command handlers, and a
// turn's channel is fed through `emit`. Arguments are kept as the page handed them.
function fake_bridge(handlers) {
  const bridge = {
    callbacks: new Map(),
    calls: [],
    next_id: 1,
    transformCallback(fn) {
      const id = bridge.next_id++;
      bridge.callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      bridge.callbacks.delete(id);
    },
    invoke(cmd, args) {
      bridge.calls.push({ cmd, args, wire: JSON.parse(JSON.stringify(args)) });
      const handler = handlers[cmd];
      if (!handler) {
        return Promise.reject(`Command ${cmd} not found`);
      }
      return new Promise((resolve, reject) => {
        Promise.resolve()
          .then(() => handler(args))
          .then(resolve, reject);
      });
    },
    // Sends the messages of one channel in order, then its end marker.
    emit(channel, messages, end = true) {
      const fn = bridge.callbacks.get(channel.id);
      let index = channel.sent ?? 0;
      for (const message of messages) {
        fn({ index: index++, message });
      }
      channel.sent = index;
      if (end) {
        fn({ index, end: true });
      }
    },
    of(cmd) {
      return bridge.calls.filter((c) => c.cmd === cmd);
    },
  };
  return bridge;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

let bridge;
let turns;
let saves;
let frames;

function session() {
  const chat = new ChatSession({ scroll: () => {}, frame: (fn) => frames.push(fn) });
  return chat;
}

function run_frames() {
  for (const fn of frames.splice(0)) {
    fn();
  }
}

beforeEach(() => {
  turns = [];
  saves = [];
  frames = [];
  bridge = fake_bridge({
    send_chat(args) {
      const turn = { args, channel: args.onEvent, done: deferred() };
      turns.push(turn);
      return turn.done.promise;
    },
    save_conversation(args) {
      const save = { conversation: args.conversation, done: deferred() };
      saves.push(save);
      return save.done.promise;
    },
    cancel_request: () => null,
    delete_conversation: () => null,
    list_conversations: () => [],
    check_connection: () => "ok",
  });
  globalThis.window.__QUENBRIX__ = bridge;
});

afterEach(() => {
  delete globalThis.window.__QUENBRIX__;
});

// Answers every save asked so far with `answer`, also those asked while answering.
async function answer_saves(answer = true) {
  for (let i = 0; i < 10; i++) {
    await settle();
    const open = saves.filter((s) => !s.answered);
    if (open.length === 0) {
      return;
    }
    for (const save of open) {
      save.answered = true;
      save.done.resolve(answer);
    }
  }
}

// Sends a message and answers, once the call is made, with the turn's promise in a list
// (a promise itself would be waited for).
async function send(chat, text) {
  chat.composer_text = text;
  const finished = chat.send_message();
  await settle();
  return [finished];
}

describe("a chat turn", () => {
  it("sends the built messages with the turn's ids and a channel", async () => {
    const chat = session();
    chat.web_search = true;
    chat.project_id = "proj-1";
    await send(chat, "  Hello  ");
    expect(turns).toHaveLength(1);
    const [call] = bridge.of("send_chat");
    expect(call.wire.webSearch).toBe(true);
    expect(call.wire.projectId).toBe("proj-1");
    expect(call.wire.conversationId).toBe(chat.current_id);
    expect(typeof call.wire.requestId).toBe("string");
    expect(call.wire.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    expect(call.wire.messages.map((m) => m.role)).toEqual(["system", "user"]);
    expect(call.wire.messages[1].content).toBe("Hello");
    expect(chat.composer_text).toBe("");
    expect(chat.running).toBe(true);
  });

  it("applies a frame's events together and in order, and stores the cleaned reply", async () => {
    const chat = session();
    const [finished] = await send(chat, "Explain");
    const [turn] = turns;
    bridge.emit(
      turn.channel,
      [
        { type: "Status", data: "🤔 Thinking…" },
        { type: "Token", data: "<think>private</think>**Bold**" },
        { type: "Token", data: " answer" },
        { type: "Usage", data: 12 },
        { type: "Done" },
      ],
      false,
    );
    const reply = chat.messages[1];
    expect(reply.text).toBe("");
    run_frames();
    expect(reply.text).toBe("<think>private</think>**Bold** answer");
    expect(reply.status).toBe("");
    expect(reply.steps).toEqual(["🤔 Thinking…"]);
    expect(reply.tokens).toBe(12);

    turn.done.resolve(null);
    await answer_saves();
    await finished;
    expect(reply.text).toBe("**Bold** answer");
    expect(chat.running).toBe(false);
    const closing = saves.at(-1).conversation;
    expect(closing.messages[1].text).toBe("**Bold** answer");
    expect(closing.title).toBe("Explain");
    expect(closing.project_id).toBeNull();
    expect(closing.updated_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(chat.conversations.map((c) => c.id)).toEqual([chat.current_id]);
  });

  it("applies events still waiting for a frame when the command completes", async () => {
    const chat = session();
    const [finished] = await send(chat, "Quick");
    bridge.emit(turns[0].channel, [{ type: "Token", data: "All of it" }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(chat.messages[1].text).toBe("All of it");
  });

  it("hands each save a snapshot taken when it is sent", async () => {
    const chat = session();
    const [finished] = await send(chat, "Snap");
    await settle();
    const opening = saves[0].conversation;
    bridge.emit(turns[0].channel, [{ type: "Token", data: "Later text" }]);
    run_frames();
    expect(opening.messages[1].text).toBe("");
    expect(JSON.parse(JSON.stringify(opening.messages))).toEqual(opening.messages);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
  });

  it("refuses a blank message and a second send while the conversation runs", async () => {
    const chat = session();
    await send(chat, "   ");
    expect(turns).toHaveLength(0);
    await send(chat, "First");
    await send(chat, "Second");
    expect(turns).toHaveLength(1);
    expect(chat.composer_text).toBe("Second");
    expect(chat.messages).toHaveLength(2);
  });

  it("ends a stop before any text with the stop marker", async () => {
    const chat = session();
    const [finished] = await send(chat, "Long task");
    const request = turns[0].args.requestId;
    chat.stop_request();
    expect(bridge.of("cancel_request").map((c) => c.wire)).toEqual([{ requestId: request }]);
    bridge.emit(turns[0].channel, [{ type: "Token", data: "<think>never shown" }, { type: "Done" }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(chat.messages[1].text).toBe("⏹ Stopped.");
    expect(chat.stopped_requests.size).toBe(0);
  });

  it("shows a failure after the text written so far and checks the connection again", async () => {
    const chat = session();
    const [finished] = await send(chat, "Hi");
    bridge.emit(turns[0].channel, [
      { type: "Token", data: "Partial" },
      { type: "Error", data: "HTTP 500" },
    ]);
    turns[0].done.reject("HTTP 500");
    await answer_saves();
    await finished;
    expect(chat.messages[1].text).toBe("Partial\n\n⚠️ HTTP 500\n\n⚠️ HTTP 500");
    expect(bridge.of("check_connection")).toHaveLength(1);
  });

  it("keeps a conversation out of the list when history saving is off", async () => {
    const chat = session();
    const [finished] = await send(chat, "Private");
    turns[0].done.resolve(null);
    await answer_saves(false);
    await finished;
    expect(saves.length).toBe(2);
    expect(chat.conversations).toEqual([]);
  });
});

describe("saving one conversation", () => {
  it("sends the closing save only after the opening one has answered", async () => {
    const chat = session();
    const [finished] = await send(chat, "Order");
    turns[0].done.resolve(null);
    await settle();
    await settle();
    expect(saves).toHaveLength(1);
    saves[0].done.resolve(true);
    await settle();
    await settle();
    expect(saves).toHaveLength(2);
    expect(saves[1].conversation.messages[1].text).toBe(
      "⚠️ I couldn't produce an answer this time — please try asking again.",
    );
    saves[1].done.resolve(true);
    await finished;
  });
});

describe("parallel turns", () => {
  it("go on in their own conversations, and a finished one is marked while not shown", async () => {
    const chat = session();
    const first_id = chat.current_id;
    const [first] = await send(chat, "First conversation");
    chat.new_chat();
    const [second] = await send(chat, "Second conversation");
    expect(turns).toHaveLength(2);
    expect(Object.keys(chat.running_ids).sort()).toEqual([first_id, chat.current_id].sort());

    bridge.emit(turns[0].channel, [{ type: "Token", data: "Reply one" }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await first;
    expect(chat.messages[0].text).toBe("Second conversation");
    expect(chat.done_ids[first_id]).toBe(true);
    expect(chat.running).toBe(true);

    bridge.emit(turns[1].channel, [{ type: "Token", data: "Reply two" }]);
    turns[1].done.resolve(null);
    await answer_saves();
    await second;
    expect(chat.messages[1].text).toBe("Reply two");
    expect(chat.done_ids[chat.current_id]).toBeUndefined();
  });

  it("shows a running conversation's growing reply when it is opened again", async () => {
    const chat = session();
    const first_id = chat.current_id;
    const [first] = await send(chat, "Running");
    chat.new_chat();
    await chat.open_conversation(first_id);
    expect(bridge.of("load_conversation")).toHaveLength(0);
    bridge.emit(turns[0].channel, [{ type: "Token", data: "grows" }], false);
    run_frames();
    expect(chat.messages[1].text).toBe("grows");
    chat.stop_request();
    expect(bridge.of("cancel_request")[0].wire.requestId).toBe(turns[0].args.requestId);
    turns[0].done.resolve(null);
    await answer_saves();
    await first;
  });
});

describe("deleting a conversation", () => {
  it("stops its running turn, and the turn's closing save does not bring it back", async () => {
    const chat = session();
    const id = chat.current_id;
    const [finished] = await send(chat, "Doomed");
    await settle();
    const deleting = chat.delete_chat(id);
    expect(bridge.of("cancel_request")[0].wire.requestId).toBe(turns[0].args.requestId);
    expect(chat.running_ids[id]).toBeUndefined();
    await answer_saves();
    await deleting;
    expect(bridge.of("delete_conversation").map((c) => c.wire)).toEqual([{ id }]);
    expect(chat.current_id).not.toBe(id);

    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(saves).toHaveLength(1);
    expect(chat.conversations.find((c) => c.id === id)).toBeUndefined();
  });

  it("waits for a save under way before deleting", async () => {
    const chat = session();
    const id = chat.current_id;
    const [finished] = await send(chat, "Saved first");
    await settle();
    const deleting = chat.delete_chat(id);
    await settle();
    expect(bridge.of("delete_conversation")).toHaveLength(0);
    saves[0].done.resolve(true);
    await deleting;
    expect(bridge.of("delete_conversation")).toHaveLength(1);
    turns[0].done.resolve(null);
    await finished;
  });
});

describe("an image turn", () => {
  async function image_turn(failure) {
    bridge = fake_bridge({
      generate_image: () => Promise.reject(failure),
      save_conversation: () => true,
    });
    globalThis.window.__QUENBRIX__ = bridge;
    const chat = session();
    chat.image_available = true;
    chat.toggle_image_mode();
    chat.pending_attachments.push({ kind: "text", name: "a.txt", content: "x" });
    chat.composer_text = " a red fox ";
    await chat.send_message();
    return chat;
  }

  it("shows a stop as the stop marker and keeps the attachments in the composer", async () => {
    const chat = await image_turn("Stopped.");
    const [call] = bridge.of("generate_image");
    expect(call.wire).toEqual({ prompt: "a red fox", requestId: call.wire.requestId });
    expect(chat.messages[1]).toMatchObject({ text: "⏹ Stopped.", status: "", image: null });
    expect(chat.messages[0].attachments).toEqual([]);
    expect(chat.pending_attachments).toHaveLength(1);
  });

  it("shows a missing command's failure as a warning", async () => {
    bridge = null;
    const chat = await image_turn("Command generate_image not found");
    expect(chat.messages[1].text).toBe("⚠️ Command generate_image not found");
    expect(chat.running).toBe(false);
  });
});

describe("events of one frame", () => {
  it("apply in order around non-token events, with every piece kept", async () => {
    const chat = session();
    const [finished] = await send(chat, "Order");
    bridge.emit(
      turns[0].channel,
      [
        { type: "Token", data: "a" },
        { type: "Token", data: "b" },
        { type: "Status", data: "🔎 Searching" },
        { type: "Token", data: "c" },
        { type: "Error", data: "late" },
        { type: "Token", data: "d" },
      ],
      false,
    );
    run_frames();
    const reply = chat.messages[1];
    expect(reply.text).toBe("abc\n\n⚠️ late" + "d");
    expect(reply.status).toBe("");
    expect(reply.steps).toEqual(["🔎 Searching"]);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
  });
});

describe("the artifact selection", () => {
  const block = (lang, title, code) => "```" + lang + " " + title + "\n" + code + "```";

  // A shown conversation holding these replies, each after a question.
  function conversation_with(...replies) {
    const chat = session();
    chat.messages = replies.flatMap((text) => [
      { role: "user", text: "Q", attachments: [] },
      { role: "assistant", text },
    ]);
    return chat;
  }

  it("opens the first of artifacts with identical code, and the last for an unknown one", () => {
    const chat = conversation_with(
      block("html", "One", "<p>same</p>\n") + "\n" + block("sql", "Other", "select 1\n"),
      block("html", "Two", "<p>same</p>\n"),
    );
    expect(chat.finished_artifacts.map((a) => a.title)).toEqual(["One", "Other", "Two"]);
    chat.open_artifact({ type: "artifact", lang: "html", title: "Two", code: "<p>same</p>\n" });
    expect(chat.selected_artifact).toBe(0);
    chat.open_artifact({ type: "artifact", lang: "html", title: "", code: "<p>gone</p>\n" });
    expect(chat.selected_artifact).toBe(2);
  });

  it("is toggled by the header button: the last entry, then closed", () => {
    const chat = conversation_with(block("sql", "A", "1\n"), block("sql", "B", "2\n"));
    chat.toggle_artifacts();
    expect(chat.selected_artifact).toBe(1);
    expect(chat.artifact_shown).toBe(true);
    chat.toggle_artifacts();
    expect(chat.selected_artifact).toBeNull();
    expect(chat.artifact_shown).toBe(false);
  });

  it("shows nothing for an index past the end of the list", () => {
    const chat = conversation_with(block("sql", "A", "1\n"));
    chat.selected_artifact = 1;
    expect(chat.artifact_shown).toBe(false);
    chat.toggle_artifacts();
    expect(chat.selected_artifact).toBe(0);
  });

  it("moves to the last artifact when a shown turn ends with one, not a hidden turn", async () => {
    const chat = conversation_with(block("sql", "Earlier", "1\n"));
    const [shown] = await send(chat, "Chart please");
    bridge.emit(turns[0].channel, [{ type: "Token", data: block("html", "Chart", "<b>x</b>\n") }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await shown;
    expect(chat.selected_artifact).toBe(1);

    chat.selected_artifact = null;
    const [hidden] = await send(chat, "Another");
    chat.new_chat();
    bridge.emit(turns[1].channel, [{ type: "Token", data: block("svg", "Icon", "<svg/>\n") }]);
    turns[1].done.resolve(null);
    await answer_saves();
    await hidden;
    expect(chat.selected_artifact).toBeNull();
  });

  it("stays closed at the end of a turn whose reply has no finished artifact", async () => {
    const chat = conversation_with(block("sql", "Earlier", "1\n"));
    const [finished] = await send(chat, "Just talk");
    bridge.emit(turns[0].channel, [{ type: "Token", data: "Words and ```js Unclosed\nlet a" }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(chat.selected_artifact).toBeNull();
  });

  it("is cleared by a new chat and by opening another conversation", async () => {
    bridge = fake_bridge({
      load_conversation: () => ({
        messages: [{ role: "assistant", text: block("sql", "S", "1\n") }],
      }),
    });
    globalThis.window.__QUENBRIX__ = bridge;
    const chat = conversation_with(block("sql", "A", "1\n"));
    chat.selected_artifact = 0;
    await chat.open_conversation("other");
    expect(chat.selected_artifact).toBeNull();
    chat.selected_artifact = 0;
    chat.new_chat();
    expect(chat.selected_artifact).toBeNull();
  });
});

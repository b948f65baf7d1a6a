// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ChatSession } from "./chat_session.svelte.js";
import { RunningTurns } from "./running_turns.svelte.js";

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
// The page's running turns, for every view a test makes.
let running;

function session() {
  return new ChatSession({ scroll: () => {}, frame: (fn) => frames.push(fn), turns: running });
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
  running = new RunningTurns();
  bridge = fake_bridge(standard_handlers());
  globalThis.window.__QUENBRIX__ = bridge;
});

// Turns and saves wait for the test to answer them.
function standard_handlers() {
  return {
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
  };
}

function use_handlers(handlers) {
  bridge = fake_bridge({ ...standard_handlers(), ...handlers });
  globalThis.window.__QUENBRIX__ = bridge;
}

// Waits, a macrotask at a time, until the condition holds.
async function until(condition) {
  for (let i = 0; i < 200 && !condition(); i++) {
    await settle();
  }
  expect(condition()).toBe(true);
}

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

describe("a chat view made anew after a visit to the settings", () => {
  // A turn started in one view, left running while the settings were shown.
  async function turn_left_running() {
    const first = session();
    const id = first.current_id;
    const [finished] = await send(first, "Tell me slowly");
    bridge.emit(turns[0].channel, [{ type: "Token", data: "Part one." }], false);
    run_frames();
    first.close();
    return { id, finished, request: turns[0].args.requestId };
  }

  it("shows the running reply still growing, refuses a second send, and Stop stops it", async () => {
    const { id, finished, request } = await turn_left_running();
    bridge.emit(turns[0].channel, [{ type: "Token", data: " Part two." }], false);
    run_frames();

    const again = session();
    expect(again.current_id).not.toBe(id);
    expect(again.running_ids[id]).toBe(request);
    await again.open_conversation(id);
    expect(bridge.of("load_conversation")).toHaveLength(0);
    expect(again.running).toBe(true);
    expect(again.messages[1].text).toBe("Part one. Part two.");
    bridge.emit(turns[0].channel, [{ type: "Token", data: " Part three." }], false);
    run_frames();
    expect(again.messages[1].text).toBe("Part one. Part two. Part three.");

    again.composer_text = "And then?";
    await again.send_message();
    expect(turns).toHaveLength(1);
    expect(again.composer_text).toBe("And then?");

    again.stop_request();
    expect(bridge.of("cancel_request").map((c) => c.wire)).toEqual([{ requestId: request }]);
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(again.running).toBe(false);
    expect(saves.at(-1).conversation.messages.map((m) => m.text)).toEqual([
      "Tell me slowly",
      "Part one. Part two. Part three.",
    ]);
    // The save lands in the list of the view shown now, and a shown turn leaves no mark.
    expect(again.conversations.map((c) => c.id)).toEqual([id]);
    expect(again.done_ids[id]).toBeUndefined();
  });

  it("marks a turn that ended while no chat view was shown as finished", async () => {
    const { id, finished } = await turn_left_running();
    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    const again = session();
    expect(again.running_ids[id]).toBeUndefined();
    expect(again.done_ids[id]).toBe(true);
  });

  it("keeps a conversation deleted there deleted when its turn ends", async () => {
    const { id, finished, request } = await turn_left_running();
    const again = session();
    const deleting = again.delete_chat(id);
    expect(bridge.of("cancel_request").map((c) => c.wire)).toEqual([{ requestId: request }]);
    expect(again.running_ids[id]).toBeUndefined();
    await answer_saves();
    await deleting;
    expect(bridge.of("delete_conversation").map((c) => c.wire)).toEqual([{ id }]);

    turns[0].done.resolve(null);
    await answer_saves();
    await finished;
    expect(saves).toHaveLength(1);
    expect(again.conversations.find((c) => c.id === id)).toBeUndefined();
  });
});

describe("starting a view", () => {
  it("reads whether images can be made once the image settings saves under way have answered", async () => {
    let stored = { provider: "ovh", ovh_key_set: false };
    use_handlers({
      has_api_key: () => true,
      list_projects: () => [],
      get_memory_settings: () => ({ auto_memory: true }),
      get_image_settings: () => stored,
    });
    const saving = deferred();
    const chat = session();
    chat.start(saving.promise);
    await settle();
    stored = { provider: "ovh", ovh_key_set: true };
    saving.resolve();
    await until(() => chat.image_available);
    expect(bridge.of("get_image_settings")).toHaveLength(1);
  });
});

describe("opening a conversation", () => {
  it("loads it only once the saves asked for it have answered", async () => {
    use_handlers({ load_conversation: ({ id }) => ({ id, messages: saves.at(-1).conversation.messages }) });
    const chat = session();
    const id = chat.current_id;
    const [finished] = await send(chat, "Question");
    chat.new_chat();
    bridge.emit(turns[0].channel, [{ type: "Token", data: "The answer" }]);
    turns[0].done.resolve(null);
    await settle();
    expect(chat.running_ids[id]).toBeUndefined();

    const opening = chat.open_conversation(id);
    await settle();
    expect(bridge.of("load_conversation")).toHaveLength(0);
    saves[0].done.resolve(true);
    await until(() => saves.length === 2);
    expect(bridge.of("load_conversation")).toHaveLength(0);
    saves[1].done.resolve(true);
    await opening;
    await finished;
    expect(bridge.of("load_conversation")).toHaveLength(1);
    expect(chat.messages.map((m) => m.text)).toEqual(["Question", "The answer"]);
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

  it("a view made while a deletion is under way lists the conversations once it has answered", async () => {
    const stored = [{ id: "c-1", title: "Old", updated_at: "2026-12-01T10:00:00.000Z", project_id: null }];
    const removal = deferred();
    use_handlers({
      list_conversations: () => stored.map((entry) => ({ ...entry })),
      delete_conversation: () => removal.promise,
    });
    const chat = session();
    await chat.reload_conversations();
    const deleting = chat.delete_chat("c-1");
    await until(() => bridge.of("delete_conversation").length === 1);
    chat.close();

    const again = session();
    const listing = again.reload_conversations();
    await settle();
    stored.length = 0;
    removal.resolve(null);
    await deleting;
    await listing;
    expect(again.conversations).toEqual([]);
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

  // A preview whose script never yields stops the page until the shell loads it again.
  it("has the finished reply stored before its artifact opens", async () => {
    const chat = session();
    const [shown] = await send(chat, "Chart please");
    await answer_saves();
    bridge.emit(turns[0].channel, [{ type: "Token", data: block("html", "Loop", "<b>x</b>\n") }]);
    turns[0].done.resolve(null);
    await until(() => saves.length === 2);
    expect(saves[1].conversation.messages.at(-1).text).toBe(block("html", "Loop", "<b>x</b>\n").trim());
    expect(chat.selected_artifact).toBeNull();
    await answer_saves();
    await shown;
    expect(chat.selected_artifact).toBe(0);
  });

  it("draws a block left open as a finished artifact once the reply has ended", async () => {
    const chat = session();
    const [shown] = await send(chat, "Chart please");
    bridge.emit(turns[0].channel, [{ type: "Token", data: "Here:\n```html Open chart\n<b>x</b>" }]);
    run_frames();
    expect(chat.finished_artifacts).toEqual([]);
    turns[0].done.resolve(null);
    await answer_saves();
    await shown;
    expect(chat.finished_artifacts.map((a) => a.title)).toEqual(["Open chart"]);
    expect(chat.selected_artifact).toBe(0);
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

describe("files picked in the composer", () => {
  const text_file = (name, text) => new File([text], name, { type: "text/plain" });
  const chips = (chat) => chat.pending_attachments.map((a) => `${a.kind} ${a.name}`);

  // A text file, a PDF whose text the back end is still extracting, another text file.
  async function pick_while_extracting(chat) {
    const extraction = deferred();
    use_handlers({ extract_document: () => extraction.promise });
    const picked = chat.attach_files([
      text_file("a.txt", "first"),
      new File(["%PDF-1.7 big"], "big.pdf", { type: "application/pdf" }),
      text_file("b.txt", "second"),
    ]);
    await until(() => bridge.of("extract_document").length === 1);
    expect(chips(chat)).toEqual(["text a.txt"]);
    return { extraction, picked };
  }

  it("keeps every file when a message is sent while one is still being read", async () => {
    const chat = session();
    const { extraction, picked } = await pick_while_extracting(chat);
    const [first] = await send(chat, "Read these");
    expect(chat.messages[0].attachments.map((a) => a.name)).toEqual(["a.txt"]);
    expect(chat.pending_attachments).toEqual([]);

    extraction.resolve("the PDF's text");
    await picked;
    expect(chips(chat)).toEqual(["text big.pdf", "text b.txt"]);
    turns[0].done.resolve(null);
    await answer_saves();
    await first;

    const [second] = await send(chat, "And these");
    expect(chat.messages[2].attachments.map((a) => [a.name, a.content])).toEqual([
      ["big.pdf", "the PDF's text"],
      ["b.txt", "second"],
    ]);
    expect(turns[1].args.messages.at(-1).content).toContain("File: big.pdf");
    turns[1].done.resolve(null);
    await answer_saves();
    await second;
  });

  it("shows files read after a switch in the composer of the conversation then shown", async () => {
    const chat = session();
    const { extraction, picked } = await pick_while_extracting(chat);
    chat.new_chat();
    const new_id = chat.current_id;
    expect(chat.pending_attachments).toEqual([]);
    extraction.reject("no text found — this may be a scanned or image-only document");
    await picked;
    expect(chat.current_id).toBe(new_id);
    expect(chips(chat)).toEqual([
      "error big.pdf — no text found — this may be a scanned or image-only document",
      "text b.txt",
    ]);
  });

  it("reads a second pick after the first, so chips keep the picking order", async () => {
    const chat = session();
    const { extraction, picked } = await pick_while_extracting(chat);
    const later = chat.attach_files([text_file("c.txt", "third")]);
    await settle();
    expect(chips(chat)).toEqual(["text a.txt"]);
    extraction.resolve("pdf");
    await Promise.all([picked, later]);
    expect(chips(chat)).toEqual(["text a.txt", "text big.pdf", "text b.txt", "text c.txt"]);
  });
});

describe("memory suggestions", () => {
  const user = (text) => ({ role: "user", text, attachments: [] });
  const reply = (text) => ({ role: "assistant", text, status: "", steps: [] });
  const talk = [user("I live in Lyon"), reply("Noted."), user("I write C++ at work"), reply("OK")];
  let extractions;
  let errors;
  let real_error;

  beforeEach(() => {
    extractions = [];
    errors = [];
    real_error = console.error;
    console.error = (...args) => errors.push(args.map(String).join(" "));
    use_handlers({
      load_conversation: () => ({ messages: talk }),
      extract_memories(args) {
        const call = { args, done: deferred() };
        extractions.push(call);
        return call.done.promise;
      },
      add_memories: ({ texts }) => texts,
    });
  });
  afterEach(() => {
    console.error = real_error;
  });

  const asked = () => bridge.of("extract_memories").map((c) => c.wire.messages);

  function talked_session() {
    const chat = session();
    chat.messages = structuredClone(talk);
    return chat;
  }

  it("asks once per conversation left, with its transcript at that moment", async () => {
    const chat = talked_session();
    const first = chat.current_id;
    await chat.open_conversation(first);
    expect(asked()).toHaveLength(0);

    chat.leave_for_new_chat();
    expect(asked()).toEqual([
      [
        { role: "user", content: "I live in Lyon" },
        { role: "assistant", content: "Noted." },
        { role: "user", content: "I write C++ at work" },
        { role: "assistant", content: "OK" },
      ],
    ]);
    await settle();
    extractions[0].done.reject("No API key stored");
    await settle();
    expect(errors).toEqual(["Memory extraction failed: No API key stored"]);
    expect(chat.memory_suggestions).toEqual([]);

    // Back and away again: already asked, though the request failed.
    await chat.open_conversation(first);
    expect(chat.messages).toHaveLength(4);
    chat.leave_for_new_chat();
    expect(asked()).toHaveLength(1);
  });

  it("asks when another conversation or a project is chosen, never on deletion", async () => {
    const chat = talked_session();
    const shown = chat.current_id;
    await chat.open_conversation("other");
    expect(asked()).toHaveLength(1);
    expect(chat.current_id).toBe("other");

    await chat.delete_chat("other");
    expect(chat.current_id).not.toBe("other");
    expect(asked()).toHaveLength(1);

    await chat.open_conversation(shown);
    chat.select_project("proj-1");
    expect(asked()).toHaveLength(1);
    chat.messages.push(...structuredClone(talk));
    chat.select_project("proj-2");
    expect(asked()).toHaveLength(2);
    expect(chat.active_project_id).toBe("proj-2");
  });

  it("never asks about a single user message or with automatic memory off", async () => {
    const chat = session();
    chat.messages = [user("I live in Lyon"), reply("Noted."), user("   ")];
    chat.leave_for_new_chat();
    expect(asked()).toHaveLength(0);

    use_handlers({ extract_memories: () => [], get_memory_settings: () => ({ auto_memory: false }) });
    const off = session();
    off.start();
    await settle();
    off.messages = structuredClone(talk);
    off.leave_for_new_chat();
    expect(asked()).toHaveLength(0);
  });

  it("appends the answers as they come, without a fact pending in another case", async () => {
    const chat = talked_session();
    chat.leave_for_new_chat();
    chat.messages = structuredClone(talk);
    chat.leave_for_new_chat();
    await settle();
    extractions[1].done.resolve(["Lives in Lyon", "Writes C++"]);
    await settle();
    extractions[0].done.resolve(["LIVES IN LYON", "Has a cat"]);
    await settle();
    expect(chat.memory_suggestions).toEqual(["Lives in Lyon", "Writes C++", "Has a cat"]);
  });

  it("stores only a non-empty choice, and keeps the toast with the reason when storing fails", async () => {
    const chat = session();
    chat.memory_suggestions = ["Lives in Lyon", "Writes C++"];
    await chat.save_memories([]);
    expect(bridge.of("add_memories")).toHaveLength(0);
    expect(chat.memory_suggestions).toEqual([]);

    chat.memory_suggestions = ["Lives in Lyon"];
    await chat.save_memories(["Lives in Lyon"]);
    expect(bridge.of("add_memories").map((c) => c.wire)).toEqual([{ texts: ["Lives in Lyon"] }]);

    use_handlers({ add_memories: () => Promise.reject("disk full") });
    chat.memory_suggestions = ["Has a cat"];
    await chat.save_memories(["Has a cat"]);
    expect([chat.memory_suggestions, chat.memory_failure]).toEqual([["Has a cat"], "disk full"]);
    expect(errors).toEqual(["Could not save memories: disk full"]);

    use_handlers({ add_memories: () => [] });
    await chat.save_memories(["Has a cat"]);
    expect([chat.memory_suggestions, chat.memory_failure]).toEqual([[], ""]);
    chat.memory_suggestions = ["Has a dog"];
    use_handlers({ add_memories: () => Promise.reject("disk full") });
    await chat.save_memories(["Has a dog"]);
    chat.dismiss_memories();
    expect([chat.memory_suggestions, chat.memory_failure]).toEqual([[], ""]);
  });
});

describe("downloading a generated image", () => {
  it("saves to the chosen path and answers a failure for the message to show", async () => {
    const errors = [];
    const real_error = console.error;
    console.error = (...args) => errors.push(args.map(String).join(" "));
    try {
      use_handlers({
        "plugin:dialog|save": () => "/home/me/fox.jpg",
        save_image: () => Promise.reject("Could not save the image: Permission denied (os error 13)"),
      });
      const chat = session();
      const failure = await chat.download_image("data:image/jpeg;base64,/9j/");
      expect(bridge.of("plugin:dialog|save")[0].wire).toEqual({
        options: { defaultPath: "generated-image.jpg", filters: [{ name: "Image", extensions: ["jpg"] }] },
      });
      expect(bridge.of("save_image")[0].wire).toEqual({
        dataUrl: "data:image/jpeg;base64,/9j/",
        path: "/home/me/fox.jpg",
      });
      expect(failure).toBe("Could not save the image: Permission denied (os error 13)");
      expect(errors).toEqual([
        "Could not save the image: Could not save the image: Permission denied (os error 13)",
      ]);

      use_handlers({ "plugin:dialog|save": () => null, save_image: () => null });
      expect(await chat.download_image("data:image/png;base64,AA==")).toBeNull();
      expect(bridge.of("save_image")).toHaveLength(0);
    } finally {
      console.error = real_error;
    }
  });
});

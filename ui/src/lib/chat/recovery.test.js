// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatSession } from "./chat_session.svelte.js";
import {
  INTERRUPTED_TEXT,
  code_name,
  forget_reply,
  forget_start,
  is_stuck_preview,
  keep_reply,
  keep_session,
  preview_closed,
  preview_opened,
  resume_session,
  take_recovered_session,
} from "./recovery.js";
import { fake_bridge } from "../testing/fake_bridge.js";

const LOOP = "<script>for(;;){}</script>\n";
const CHART = "<h1>Bars</h1>\n";

// The page is loaded again, by the shell after it lost the page when `recovered`.
function start_again(recovered) {
  forget_start();
  window.location.hash = recovered ? "recovered" : "";
}

beforeEach(() => {
  localStorage.clear();
  start_again(false);
});
afterEach(() => {
  delete window.__QUENBRIX__;
});

describe("a start after the page was lost", () => {
  it("marks the preview on screen then as stuck and brings the session back once", () => {
    preview_opened(LOOP);
    keep_session({ conversation_id: "c1", stored: true });
    start_again(true);
    expect(is_stuck_preview(LOOP)).toBe(true);
    expect(is_stuck_preview(CHART)).toBe(false);
    expect(take_recovered_session()).toEqual({ conversation_id: "c1", stored: true });
    expect(take_recovered_session()).toBeNull();
    expect(window.location.hash).toBe("");
    // It stays stuck at later starts.
    start_again(false);
    expect(is_stuck_preview(LOOP)).toBe(true);
  });

  it("takes no preview closed before the page stopped for a stuck one", () => {
    preview_opened(CHART);
    preview_closed(CHART);
    start_again(true);
    expect(is_stuck_preview(CHART)).toBe(false);
  });

  it("is no recovery for a plain start, which forgets the preview left open", () => {
    preview_opened(LOOP);
    keep_session({ conversation_id: "c1", stored: true });
    start_again(false);
    expect(take_recovered_session()).toBeNull();
    expect(is_stuck_preview(LOOP)).toBe(false);
    start_again(true);
    expect(is_stuck_preview(LOOP)).toBe(false);
  });

  it("names codes by their content", () => {
    expect(code_name(LOOP)).toBe(code_name(String(LOOP)));
    expect(code_name(LOOP)).not.toBe(code_name(CHART));
    expect(code_name("ab")).not.toBe(code_name("ba"));
  });
});

describe("resuming the kept session", () => {
  const stored = {
    c1: [
      { role: "user", text: "Loop, please", attachments: [] },
      { role: "assistant", text: "", status: "", steps: [] },
    ],
    c2: [
      { role: "user", text: "Chart, please", attachments: [] },
      { role: "assistant", text: "```html Loop\n" + LOOP + "```", status: "", steps: [] },
    ],
  };
  const entries = [
    { id: "c2", title: "Chart, please", updated_at: "2025-01-02T00:00:00.000Z", project_id: "p1" },
    { id: "c1", title: "Loop, please", updated_at: "2025-01-01T00:00:00.000Z", project_id: null },
  ];

  function bridge() {
    window.__QUENBRIX__ = fake_bridge({
      load_conversation: ({ id }) => ({ id, messages: structuredClone(stored[id]), project_id: null }),
      list_conversations: () => entries,
      save_conversation: () => true,
      cancel_request: () => null,
    });
    return window.__QUENBRIX__;
  }

  it("stops the turns that were running, marks their replies cut off, and reopens the conversation", async () => {
    const calls = bridge();
    const chat = new ChatSession({ frame: (fn) => fn() });
    await resume_session(chat, {
      conversation_id: "c2",
      stored: true,
      composer_text: "half a thought",
      web_search: true,
      sidebar_open: true,
      running: [["c1", "r1"]],
    });
    expect(calls.of("cancel_request")).toEqual([{ requestId: "r1" }]);
    const [save] = calls.of("save_conversation");
    expect(save.conversation.id).toBe("c1");
    expect(save.conversation.messages.at(-1).text).toBe(INTERRUPTED_TEXT);
    expect(save.conversation.messages.slice(0, 1)).toEqual(stored.c1.slice(0, 1));
    expect(chat.current_id).toBe("c2");
    expect(chat.messages.at(-1).text).toBe(stored.c2[1].text);
    expect(chat.project_id).toBe("p1");
    // The artifact that stopped the page stays closed.
    expect(chat.finished_artifacts).toHaveLength(1);
    expect(chat.selected_artifact).toBeNull();
    expect([chat.composer_text, chat.web_search, chat.sidebar_open]).toEqual([
      "half a thought",
      true,
      true,
    ]);
  });

  it("keeps what a reply being written had when the page was lost, and says it was cut off", async () => {
    vi.useFakeTimers();
    try {
      keep_reply("c1", "Line 1");
      keep_reply("c1", "Line 1\nLine 2");
      keep_reply("c3", "Elsewhere");
      // The latest text of each is kept a little later.
      vi.advanceTimersByTime(1000);
      keep_reply("c3", "Elsewhere, and more");
      forget_reply("c3");
    } finally {
      vi.useRealTimers();
    }
    start_again(true);
    const calls = bridge();
    const chat = new ChatSession({ frame: (fn) => fn() });
    await resume_session(chat, {
      conversation_id: "c2",
      stored: true,
      running: [
        ["c1", "r1"],
        ["c3", "r3"],
      ],
    });
    const saved = calls.of("save_conversation").map((call) => call.conversation.messages.at(-1).text);
    expect(saved).toEqual(["Line 1\nLine 2\n\n" + INTERRUPTED_TEXT]);
    // A later start finds nothing kept.
    start_again(true);
    expect(localStorage.getItem("recoveryReplies")).toBeNull();
  });

  it("leaves a reply that had ended as it was stored", async () => {
    const calls = bridge();
    const chat = new ChatSession({ frame: (fn) => fn() });
    await resume_session(chat, { conversation_id: "c2", stored: true, running: [["c2", "r2"]] });
    expect(calls.of("cancel_request")).toEqual([{ requestId: "r2" }]);
    expect(calls.of("save_conversation")).toEqual([]);
    expect(chat.current_id).toBe("c2");
  });
});

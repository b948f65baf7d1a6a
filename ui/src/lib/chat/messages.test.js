import { describe, expect, it } from "vitest";
import {
  NO_ANSWER_TEXT,
  STOPPED_TEXT,
  apply_stream_event,
  build_api_messages,
  chat_placeholder,
  compose_system_message,
  conversation_title,
  copy_response_text,
  finish_reply,
  image_available,
  image_extension,
  to_api_message,
  with_saved_entry,
} from "./messages.js";

const LATE_EVENING_UTC = new Date("2025-03-09T23:30:00.000Z");

describe("compose_system_message", () => {
  it("dates the message in UTC and, without web search, forbids tools", () => {
    const { role, content } = compose_system_message(false, LATE_EVENING_UTC);
    expect(role).toBe("system");
    expect(content.startsWith("Today's date is 2025-03-09. Your training data has a cutoff")).toBe(
      true,
    );
    expect(content).toContain(
      "answer from them. You do not have web search or any tools in this message — do not say you'll \"search\", \"look up\", or \"check\" anything.",
    );
    expect(content).not.toContain("web_search");
  });

  it("gives the research instructions with the indicator API's host when web search is on", () => {
    const { content } = compose_system_message(true, LATE_EVENING_UTC);
    expect(content).toContain(
      "fetch_page can read directly (e.g. api.worldbank.org serves every World Bank indicator as JSON). Spend one step",
    );
    expect(content).toContain('(a web_search like "<organization> API json" usually finds it)');
    expect(content).not.toContain("You do not have web search");
  });

  it("always ends with the artifact rules joined by fences, without a trailing space", () => {
    const { content } = compose_system_message(true, LATE_EVENING_UTC);
    expect(content).toContain("could not verify. When the user asks for a chart");
    expect(content).toContain("a single self-contained ```html code block — inline all CSS");
    expect(content).toContain("Use a ```svg block for static vector graphics.");
    expect(content).toContain("(e.g. ```html Bar chart) to label the artifact.");
    expect(content.endsWith("below the message box and send the prompt there.")).toBe(true);
  });
});

describe("to_api_message", () => {
  const file = { kind: "text", name: "notes.md", content: "# Notes\nbody" };
  const image = { kind: "image", name: "cat.png", dataUrl: "data:image/png;base64,AAAA" };
  const refused = { kind: "error", name: "old.doc — old Word format" };

  it.each([
    ["a plain user text", { role: "user", text: "Hi", attachments: [] }, { role: "user", content: "Hi" }],
    [
      "text attachments as file blocks after a blank line",
      { role: "user", text: "Look", attachments: [file, refused] },
      { role: "user", content: "Look\n\nFile: notes.md\n```\n# Notes\nbody\n```" },
    ],
    [
      "attachments only, trimmed",
      { role: "user", text: "", attachments: [file] },
      { role: "user", content: "File: notes.md\n```\n# Notes\nbody\n```" },
    ],
    [
      "parts when an image is attached",
      { role: "user", text: "What is it?", attachments: [image, refused, file] },
      {
        role: "user",
        content: [
          { type: "text", text: "What is it?" },
          { type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } },
          { type: "text", text: "File: notes.md\n```\n# Notes\nbody\n```" },
        ],
      },
    ],
    [
      "no text part for an image sent alone",
      { role: "user", text: "", attachments: [image] },
      { role: "user", content: [{ type: "image_url", image_url: { url: image.dataUrl } }] },
    ],
    [
      "a reply as stored, warnings included",
      { role: "assistant", text: "Part\n\n⚠️ failed", status: "" },
      { role: "assistant", content: "Part\n\n⚠️ failed" },
    ],
    [
      "a generated image as its note",
      { role: "assistant", text: "", image: "data:image/png;base64,AA" },
      {
        role: "assistant",
        content: "[Generated the requested image — it is displayed in the chat.]",
      },
    ],
    [
      "a stopped image reply as its text",
      { role: "assistant", text: STOPPED_TEXT, image: null },
      { role: "assistant", content: STOPPED_TEXT },
    ],
  ])("%s", (_, message, api) => {
    expect(to_api_message(message)).toEqual(api);
  });
});

describe("build_api_messages", () => {
  it("puts the system message first and drops messages that carry nothing", () => {
    const history = [
      { role: "user", text: "One", attachments: [] },
      { role: "assistant", text: "  ", status: "" },
      { role: "user", text: "", attachments: [{ kind: "error", name: "x — could not read" }] },
      { role: "assistant", text: "", image: null },
      { role: "user", text: "Two", attachments: [] },
    ];
    const sent = build_api_messages(history, false, LATE_EVENING_UTC);
    expect(sent.map((m) => m.role)).toEqual(["system", "user", "user"]);
    expect(sent.slice(1).map((m) => m.content)).toEqual(["One", "Two"]);
  });
});

describe("conversation_title", () => {
  const user = (text) => ({ role: "user", text, attachments: [] });
  it.each([
    ["the first user text, trimmed", [{ role: "assistant", text: "x" }, user("  Hello  ")], "Hello"],
    ["a later user text when the first has none", [user(""), user("Second")], "Second"],
    ["New chat without a user text", [user("")], "New chat"],
    ["the first 60 code units", [user("a".repeat(61))], "a".repeat(60)],
    ["exactly 60 code units whole", [user("b".repeat(60))], "b".repeat(60)],
    ["no half of a pair at the cut", [user("a".repeat(59) + "😀tail")], "a".repeat(59)],
    ["a pair that fits whole", [user("a".repeat(58) + "😀tail")], "a".repeat(58) + "😀"],
  ])("%s", (_, messages, title) => {
    expect(conversation_title(messages)).toBe(title);
  });

  it("never ends in a lone surrogate, wherever the pairs fall", () => {
    for (let pad = 0; pad < 4; pad++) {
      const title = conversation_title([user("x".repeat(pad) + "𝄞".repeat(40))]);
      expect(title.isWellFormed()).toBe(true);
      expect(title.length).toBeGreaterThanOrEqual(59);
    }
  });
});

describe("apply_stream_event", () => {
  function run(events) {
    const reply = chat_placeholder();
    for (const event of events) {
      apply_stream_event(reply, event);
    }
    return reply;
  }

  it("keeps distinct consecutive statuses as steps and clears the status on a token", () => {
    const reply = run([
      { type: "Status", data: "A" },
      { type: "Status", data: "A" },
      { type: "Status", data: "B" },
      { type: "Status", data: "A" },
    ]);
    expect(reply.steps).toEqual(["A", "B", "A"]);
    expect(reply.status).toBe("A");
    apply_stream_event(reply, { type: "Token", data: "x" });
    expect(reply.status).toBe("");
    expect(reply.steps).toEqual(["A", "B", "A"]);
  });

  it("adds up usage and takes the model label", () => {
    const reply = run([
      { type: "Usage", data: 100 },
      { type: "Model", data: "Mistral (vision) — this reply involves images" },
      { type: "Usage", data: 250 },
    ]);
    expect(reply.tokens).toBe(350);
    expect(reply.model).toBe("Mistral (vision) — this reply involves images");
  });

  it("appends an error after the cleaned text and a blank line", () => {
    const reply = run([
      { type: "Token", data: "<think>hmm</think>Partial answer  \n" },
      { type: "Error", data: "Connection reset" },
    ]);
    expect(reply.text).toBe("Partial answer\n\n⚠️ Connection reset");
  });

  it("shows an error before any text alone, and answers whether the event was a token", () => {
    const reply = chat_placeholder();
    expect(apply_stream_event(reply, { type: "Error", data: "No key" })).toBe(false);
    expect(reply.text).toBe("⚠️ No key");
    expect(apply_stream_event(reply, { type: "Token", data: "" })).toBe(true);
    expect(apply_stream_event(reply, { type: "Done" })).toBe(false);
    expect(apply_stream_event(reply, { type: "Mystery", data: 1 })).toBe(false);
    expect(reply.text).toBe("⚠️ No key");
  });
});

describe("finish_reply", () => {
  const finished = (text, stopped) => {
    const reply = { ...chat_placeholder(), text, status: "🔎 searching" };
    finish_reply(reply, stopped);
    return reply;
  };
  it.each([
    ["stored without reasoning, trimmed", "<think>plan</think>\n  The answer.  ", false, "The answer."],
    ["cut at a tool call", "Let me look.<tool_call>{}", false, "Let me look."],
    ["a stop before any text", "", true, STOPPED_TEXT],
    ["a stop after some text keeps it", "Half of it", true, "Half of it"],
    ["reasoning only is no answer", "<think>only thinking</think>  ", false, NO_ANSWER_TEXT],
    ["unclosed reasoning is no answer", "<think>still going", true, STOPPED_TEXT],
    [
      "an unclosed code fence keeps its pending artifact",
      "```html Chart\n<div>",
      false,
      "```html Chart\n<div>",
    ],
    ["an empty fenced block still counts", "```\n```", false, "```\n```"],
  ])("%s", (_, text, stopped, stored) => {
    const reply = finished(text, stopped);
    expect(reply.text).toBe(stored);
    expect(reply.status).toBe("");
  });
});

describe("copy_response_text", () => {
  it("writes artifacts by title and joins the trimmed prose with blank lines", () => {
    const message = {
      role: "assistant",
      text: "Here it is:\n```html Bar chart\n<div></div>\n```\n   \n```sql\nselect 1\n```\n  Enjoy.  ",
    };
    expect(copy_response_text(message)).toBe(
      "Here it is:\n\n[Artifact: Bar chart]\n\n[Artifact: SQL]\n\nEnjoy.",
    );
  });
});

describe("image_extension", () => {
  it.each([
    ["data:image/jpeg;base64,AA", "jpg"],
    ["data:image/PNG;base64,AA", "png"],
    ["data:image/svg+xml;base64,AA", "svg+xml"],
    ["data:image/webp;base64,AA", "webp"],
    ["data:text/plain;base64,AA", "png"],
    ["", "png"],
  ])("%s is saved as .%s", (url, extension) => {
    expect(image_extension(url)).toBe(extension);
  });
});

describe("image_available", () => {
  it.each([
    ["ovh with its key", { provider: "ovh", ovh_key_set: true, bfl_key_set: false }, true],
    ["ovh without its key", { provider: "ovh", ovh_key_set: false, bfl_key_set: true }, false],
    ["custom with a blank url", { provider: "custom", url: "  ", bfl_key_set: true, ovh_key_set: true }, false],
    ["custom with a url", { provider: "custom", url: "http://localhost:4000/v1" }, true],
    ["no provider but a url counts as custom", { provider: "", url: "http://gpu.lan/img" }, true],
    ["no provider and no url counts as bfl", { provider: "", url: "", bfl_key_set: true }, true],
    ["no provider, no url, no bfl key", { provider: "", ovh_key_set: true }, false],
    ["bfl with its key", { provider: "bfl", bfl_key_set: true }, true],
    ["no answer", null, false],
  ])("%s: %s", (_, settings, available) => {
    expect(image_available(settings)).toBe(available);
  });
});

describe("with_saved_entry", () => {
  it("replaces the entry of the same id and sorts newest first, missing dates last", () => {
    const list = [
      { id: "a", title: "A", updated_at: "2025-01-02T00:00:00.000Z", project_id: null },
      { id: "b", title: "B", updated_at: "2025-01-01T00:00:00.000Z", project_id: null },
      { id: "c", title: "C", project_id: null },
    ];
    const entry = { id: "b", title: "B2", updated_at: "2025-01-03T00:00:00.000Z", project_id: "p" };
    expect(with_saved_entry(list, entry).map((c) => `${c.id}:${c.title}`)).toEqual([
      "b:B2",
      "a:A",
      "c:C",
    ]);
  });
});

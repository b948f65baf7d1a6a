import { describe, expect, it } from "vitest";
import { extraction_messages, merge_suggestions, rebuild_ticks } from "./memory_suggestions.js";

const user = (text) => ({ role: "user", text });
const reply = (text) => ({ role: "assistant", text });

describe("the transcript sent for extraction", () => {
  it.each([
    ["one user message", [user("I live in Lyon"), reply("Nice")]],
    ["two user messages, one blank", [user("I live in Lyon"), reply("Nice"), user("  \n")]],
    ["user texts that are not text", [user(["x"]), user(7), user("Hello")]],
    ["no list", undefined],
  ])("is not made from %s", (_, messages) => {
    expect(extraction_messages(messages)).toBeNull();
  });

  it("holds the user and assistant messages with text, in order and untrimmed", () => {
    const messages = [
      { role: "system", text: "ignored" },
      user("  I live in Lyon "),
      reply(""),
      reply("Noted."),
      user("I write C++"),
      { role: "assistant", text: "   ", image: "data:image/png;base64,AA==" },
    ];
    expect(extraction_messages(messages)).toEqual([
      { role: "user", content: "  I live in Lyon " },
      { role: "assistant", content: "Noted." },
      { role: "user", content: "I write C++" },
    ]);
  });
});

describe("answers joining the pending suggestions", () => {
  it.each([
    ["not a list", { facts: ["x"] }, ["Lives in Lyon"]],
    ["an empty list", [], ["Lives in Lyon"]],
    ["a fact pending in another case", ["LIVES IN LYON", "Writes C++"], ["Lives in Lyon", "Writes C++"]],
    ["non-text entries", [3, null, "Has a cat"], ["Lives in Lyon", "Has a cat"]],
  ])("%s", (_, answer, expected) => {
    expect(merge_suggestions(["Lives in Lyon"], answer)).toEqual(expected);
  });

  it("adds every fact of a first answer, in its order", () => {
    expect(merge_suggestions([], ["B", "A"])).toEqual(["B", "A"]);
  });
});

describe("the toast's ticks", () => {
  it("keep their positions and tick new ones", () => {
    expect(rebuild_ticks([], 2)).toEqual([true, true]);
    expect(rebuild_ticks([false, true], 4)).toEqual([false, true, true, true]);
    expect(rebuild_ticks([false, true, false], 2)).toEqual([false, true]);
  });
});

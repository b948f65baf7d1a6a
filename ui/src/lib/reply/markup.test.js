import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { split_segments, strip_reasoning_markup } from "./markup.js";
import { artifact_title } from "./artifacts.js";
import { MAX_LINEAR_GROWTH, growth } from "../testing/growth.js";

describe("strip_reasoning_markup", () => {
  it.each([
    ["A<think>x</think>B", "AB"],
    ["A<think>x", "A"],
    ["x</think>B", "xB"],
    ["<think>one\ntwo\n</think>\n\nAnswer", "\n\nAnswer"],
    ["A<think>x</think>B<think>y</think>C", "ABC"],
    ["A<think>x</think>B<think>still open", "AB"],
    ["A<tool_call>{\"name\":\"x\"}</tool_call> later text", "A"],
    ["A<think>hidden <tool_call></think>B", "AB"],
    ["A<tool_call><think>x</think>", "A"],
    ["a</think>b</think>c", "abc"],
    ["  spaced  ", "  spaced  "],
    ["", ""],
  ])("%j shows as %j", (raw, shown) => {
    expect(strip_reasoning_markup(raw)).toBe(shown);
  });

  // The back end's visible text is tested on the same cases.
  const shared = JSON.parse(
    readFileSync(new URL("../../../../backend/tests/data/text/visible_text_cases.json", import.meta.url)),
  );
  it.each(shared.cases.map((c) => [c.reply, c.visible]))(
    "%j shows as the back end's visible text %j once trimmed",
    (reply, visible) => {
      expect(strip_reasoning_markup(reply).trim()).toBe(visible);
    },
  );

  it("removes many small blocks in one pass", () => {
    const reply = (n) => "<th<think>r</think>ink>x</think>w".repeat(n);
    expect(strip_reasoning_markup(reply(5_000))).toBe("w".repeat(5_000));
    expect(growth(reply, strip_reasoning_markup, 20_000)).toBeLessThan(MAX_LINEAR_GROWTH);
  });

  it("treats a missing text as empty", () => {
    expect(strip_reasoning_markup(undefined)).toBe("");
  });
});

const text = (content) => ({ type: "text", content });
const artifact = (lang, title, code, pending = false) => ({
  type: "artifact",
  lang,
  title,
  code,
  pending,
});

describe("split_segments", () => {
  it.each([
    ["plain prose", "Hello **there**", [text("Hello **there**")]],
    [
      "a fence line with language and title",
      "Here:\n```HTML Bar chart\n<div></div>\n```\nDone.",
      [text("Here:\n"), artifact("html", "Bar chart", "<div></div>\n"), text("\nDone.")],
    ],
    ["a bare fence", "```\nx\n```", [artifact("text", "", "x\n")]],
    ["a fence line with a tab but no space", "```py\tmain\ncode```", [artifact("py\tmain", "", "code")]],
    [
      "a carriage return before the fence line's line feed",
      "```js Title \r\nlet a;\r\n```",
      [artifact("js", "Title", "let a;\r\n")],
    ],
    [
      "two blocks on lines of their own",
      "```a\n1\n```\n```b\n2\n```",
      [artifact("a", "", "1\n"), text("\n"), artifact("b", "", "2\n")],
    ],
    [
      "backticks right after a closing fence",
      "```a\n1\n``````b\n2\n```",
      [artifact("a", "", "1\n"), text("```b\n2\n```")],
    ],
    [
      "backticks inside a sentence",
      "To start a code block, type ``` followed by the language name.\nThen write your code.\n\nThis last paragraph should still be visible.",
      [
        text(
          "To start a code block, type ``` followed by the language name.\nThen write your code.\n\nThis last paragraph should still be visible.",
        ),
      ],
    ],
    [
      "a fence after a sentence's backticks",
      "Type ``` then a name:\n```js\nx\n```",
      [text("Type ``` then a name:\n"), artifact("js", "", "x\n")],
    ],
    [
      "a fence indented by three spaces",
      "1. Run:\n   ```sh\nls\n   ```",
      [text("1. Run:\n   "), artifact("sh", "", "ls\n   ")],
    ],
    [
      "a fence indented by four spaces",
      "- Run:\n    ```sh\n    ls",
      [text("- Run:\n    ```sh\n    ls")],
    ],
    ["a fence after a tab", "\t```sh\nls\n```", [text("\t```sh\nls\n```")]],
    [
      "backticks inside a body closing the block",
      "```js\nconst s = `a```;\nrest\n```py\nx",
      [artifact("js", "", "const s = `a"), text(";\nrest\n"), artifact("py", "", "x", true)],
    ],
    [
      "an opened block with a complete fence line",
      "Chart:\n```html Sales\n<svg>",
      [text("Chart:\n"), artifact("html", "Sales", "<svg>", true)],
    ],
    ["an opened block with nothing after its fence line", "```html\n", [artifact("html", "", "", true)]],
    ["a fence line still arriving", "Chart:\n```htm", [text("Chart:\n```htm")]],
    ["an empty body", "```\n```", [artifact("text", "", "")]],
    ["white space only between blocks", "```a\n1\n```\n  ```b\n2\n```", [
      artifact("a", "", "1\n"),
      text("\n  "),
      artifact("b", "", "2\n"),
    ]],
    [
      "reasoning removed before splitting",
      "<think>```js\nno\n```</think>Shown\n```sh\nls\n```",
      [text("Shown\n"), artifact("sh", "", "ls\n")],
    ],
    ["nothing at all", "", []],
  ])("%s", (_, raw, segments) => {
    expect(split_segments(raw)).toEqual(segments);
  });

  it("takes a block left open in a finished reply as an artifact, not as one still coming", () => {
    const raw = "Chart:\n```html Sales\n<svg>";
    expect(split_segments(raw, { finished: true })).toEqual([
      text("Chart:\n"),
      artifact("html", "Sales", "<svg>"),
    ]);
  });

  // Each of these once cost a search to the end of the text per backtick: minutes, per token.
  // The texts are long enough that both sizes are allocated alike.
  const openers = (n) => "```a".repeat(n);
  const worded = (n) => "```x bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb".repeat(n);
  const before_feed = (n) => `${openers(n)}\nrest`;
  const mid_line = (n) => `${"a ``` b ".repeat(n)}\n${"x".repeat(10)}`;
  it.each([
    ["fence openers without a line feed", openers, 50_000, (n) => [text(openers(n))]],
    ["fence openers with words between", worded, 5_000, (n) => [text(worded(n))]],
    [
      "fence openers before one line feed",
      before_feed,
      50_000,
      (n) => [artifact(openers(n).slice(3), "", "rest", true)],
    ],
    ["backticks inside lines", mid_line, 20_000, (n) => [text(mid_line(n))]],
  ])("splits %s in one pass", (_, make, size, segments) => {
    expect(split_segments(make(size))).toEqual(segments(size));
    expect(growth(make, split_segments, size)).toBeLessThan(MAX_LINEAR_GROWTH);
  });
});

describe("artifact_title", () => {
  const seg = (lang, title, code) => ({ type: "artifact", lang, title, code });
  it.each([
    ["the fence line's title", seg("html", "Bar chart", "<title>Other</title>"), "Bar chart"],
    ["the title element", seg("html", "", "<head><TITLE lang=en> Sales 2024 </TITLE>"), "Sales 2024"],
    ["an empty title element skipped for a heading", seg("html", "", "<title></title><h2 id=x>Q3</h2>"), "Q3"],
    ["a heading closed at another level", seg("html", "", "<H1>Report</h3>"), "Report"],
    ["the language's name", seg("sql", "", "select 1"), "SQL"],
    ["the language's name for an alias", seg("py", "", "print()"), "Python"],
    ["an unnamed language in upper case", seg("kotlin", "", "fun main() {}"), "KOTLIN"],
    ["no inherited name", seg("constructor", "", ""), "CONSTRUCTOR"],
  ])("%s", (_, segment, title) => {
    expect(artifact_title(segment)).toBe(title);
  });
});

describe("finished_artifacts", () => {
  it("lists the closed blocks of assistant messages in order, following changed texts", async () => {
    const { finished_artifacts } = await import("./artifacts.js");
    const reply = { role: "assistant", text: "```sql\nselect 1\n```\n```html\n<h1>Open" };
    const messages = [
      { role: "user", text: "```js\nnot mine\n```" },
      reply,
      { role: "assistant", text: "```py Script\nx\n```" },
    ];
    // While the reply is written, its open block is still on its way.
    expect(finished_artifacts(messages, reply).map((a) => a.title)).toEqual(["SQL", "Script"]);
    // A finished reply's open block will never close: it is an artifact like the others.
    expect(finished_artifacts(messages).map((a) => a.title)).toEqual(["SQL", "Web page", "Script"]);
    reply.text += "</h1>\n```";
    expect(finished_artifacts(messages, reply).map((a) => a.title)).toEqual(["SQL", "Open", "Script"]);
  });
});

describe("any_finished_artifact", () => {
  const user = (text) => ({ role: "user", text });
  const assistant = (text) => ({ role: "assistant", text });
  const open_block = assistant("```html\n<h1>Open");
  it.each([
    ["no messages", [], null, false],
    ["a user's block only", [user("```js\nx\n```")], null, false],
    ["a block in the first reply", [assistant("```js\nx\n```"), assistant("prose")], null, true],
    ["a block in the last reply", [assistant("prose"), assistant("```js\nx\n```")], null, true],
    ["backticks inside a sentence", [assistant("say ```js``` here\n")], null, false],
    ["the open block of a finished reply", [open_block], null, true],
    ["the open block of the reply being written", [open_block], open_block, false],
    ["a block hidden in reasoning", [assistant("<think>```js\nx\n```</think>done")], null, false],
  ])("agrees with the list for %s", async (_, messages, live, expected) => {
    const { any_finished_artifact, finished_artifacts } = await import("./artifacts.js");
    expect(any_finished_artifact(messages, live)).toBe(expected);
    expect(finished_artifacts(messages, live).length > 0).toBe(expected);
  });
});

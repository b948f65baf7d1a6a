// Feeds long replies through the chat view (channel, turn, frame coalescing, segmenting,
// Markdown, sanitizing, Svelte's DOM updates) in a simulated document and reports the page's
// time per Token event at the start and at the end of each reply. Work per token that grew
// with the reply's length would show as a larger figure at the end. Two shapes: "blocks", a
// 20,000-token reply of paragraphs, lists, tables and code blocks between blank lines, and
// "lines", 2,400 lines (about 150 KB) without a single blank line. The simulated document
// keeps memory for every piece of HTML sanitized, so a run of one token per frame of the
// "lines" shape exhausts the heap; eight and more per frame do not.
//
//   npm run bench [-- --shape blocks,lines --tokens 20000 --per-frame 8,32]
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { JSDOM } from "jsdom";
import { build } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

const here = fileURLToPath(new URL(".", import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const SHAPES = option("shape", "blocks,lines").split(",");
const TOKENS = Number(option("tokens", "20000"));
const PER_FRAME = option("per-frame", "8,32").split(",").map(Number);
const WINDOW = 1000; // tokens measured at each end

// A reply as the model writes it: reasoning first, then Markdown prose with lists, a table,
// headings, inline code and a code block now and then, cut into short pieces.
function reply_tokens(count) {
  const parts = ["<think>", "The user wants a long overview. ", "Plan the sections.", "</think>"];
  const paragraphs = [
    "## Section {n}\n\n",
    "This is **paragraph {n}** of the answer, with `inline code {n}`, a [link](https://example.org/{n}) and *emphasis {n}*. ",
    "It goes on for a while ({n}) so that paragraph {n} has a realistic length for reply {n}.\n\n",
    "- first point about {n}\n- second point {n} with **bold**\n- third point {n}\n\n",
    "| key | value |\n|---|---|\n| a{n} | {n} |\n| b{n} | 2 |\n\n",
    "```js Example {n}\nconst x = {n};\nconsole.log(x);\n```\n\n",
  ];
  let n = 0;
  while (parts.length < count) {
    const text = paragraphs[n % paragraphs.length].replaceAll("{n}", String(n));
    n += 1;
    for (let i = 0; i < text.length; i += 4) {
      parts.push(text.slice(i, i + 4));
    }
  }
  return parts.slice(0, count);
}

// A long reply with no blank line at all: headings, prose lines and list items, one after
// the other, 2,400 lines in four-character pieces.
function line_tokens(lines) {
  const kinds = [
    "## Section {n} of the long answer",
    "This is **line {n}** of the answer, with `inline code {n}` and a [link](https://example.org/{n}).",
    "It goes on ({n}) so that the reply has a realistic length, *emphasis {n}* included.",
    "- first point about {n}, with a few more words to read",
    "- second point {n} with **bold** and a short tail of text",
    "- third point {n}, and the last of this list of three",
  ];
  let text = "";
  for (let n = 0; n < lines; n++) {
    text += kinds[n % kinds.length].replaceAll("{n}", String(n)) + "\n";
  }
  const parts = [];
  for (let i = 0; i < text.length; i += 4) {
    parts.push(text.slice(i, i + 4));
  }
  return parts;
}

const SHAPE = {
  blocks: { tokens: () => reply_tokens(TOKENS), shows: "paragraph 1 of the answer" },
  lines: { tokens: () => line_tokens(2400), shows: "line 2395 of the answer" },
};

async function bundle() {
  const out = mkdtempSync(join(tmpdir(), "quenbrix-bench-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: join(here, ".."),
    plugins: [svelte({ compilerOptions: { dev: false } })],
    resolve: { conditions: ["browser"] },
    build: {
      outDir: out,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(here, "stream_page.js"), formats: ["es"], fileName: "page" },
      rollupOptions: { external: [] },
    },
  });
  return out;
}

function simulated_document() {
  const dom = new JSDOM('<!doctype html><html><body><div id="app"></div></body></html>', {
    url: "http://localhost/",
  });
  const frames = [];
  dom.window.requestAnimationFrame = (fn) => frames.push(fn);
  globalThis.window = dom.window;
  for (const name of Object.getOwnPropertyNames(dom.window)) {
    if (!(name in globalThis)) {
      Object.defineProperty(globalThis, name, {
        get: () => dom.window[name],
        configurable: true,
      });
    }
  }
  return { dom, frames };
}

// The shell's bridge as far as this view needs it: send_chat holds the turn open while the
// benchmark feeds its channel; every other command answers plainly.
function fake_bridge() {
  const callbacks = new Map();
  let next = 1;
  const bridge = {
    turn: null,
    transformCallback(fn) {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    invoke(cmd, args) {
      if (cmd === "send_chat") {
        return new Promise((resolve) => {
          bridge.turn = { channel: callbacks.get(args.onEvent.id), index: 0, resolve };
        });
      }
      const answers = { has_api_key: true, check_connection: "ok", list_conversations: [],
        list_projects: [], save_conversation: true };
      return Promise.resolve(answers[cmd] ?? null);
    },
  };
  return bridge;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

async function run(page, per_frame, tokens, shows) {
  const bridge = fake_bridge();
  dom.window.__QUENBRIX__ = bridge;
  dom.window.document.body.innerHTML = '<div id="app"></div>';
  const target = dom.window.document.getElementById("app");
  const view = page.mount_chat(target);
  await settle();

  const textarea = target.querySelector("textarea");
  textarea.value = "Write a long overview.";
  textarea.dispatchEvent(new dom.window.Event("input", { bubbles: true }));
  page.flushSync();
  target.querySelector("button.send").click();
  await settle();
  const turn = bridge.turn;

  const costs = new Float64Array(tokens.length);
  for (let start = 0; start < tokens.length; start += per_frame) {
    const end = Math.min(start + per_frame, tokens.length);
    const began = performance.now();
    for (let i = start; i < end; i++) {
      turn.channel({ index: turn.index++, message: { type: "Token", data: tokens[i] } });
    }
    for (const fn of frames.splice(0)) {
      fn();
    }
    page.flushSync();
    const spent = (performance.now() - began) / (end - start);
    costs.fill(spent, start, end);
  }
  const shown = target.querySelector(".msg.assistant .msg-text.md")?.textContent ?? "";
  if (!shown.includes(shows) || shown.includes("Plan the sections")) {
    throw new Error("the reply was not rendered as expected");
  }
  // The end of the turn draws the finished reply from its cleaned text.
  const ending = performance.now();
  turn.resolve(null);
  await settle();
  page.flushSync();
  const end = performance.now() - ending;
  const mean = (from, to) => costs.slice(from, to).reduce((a, b) => a + b, 0) / (to - from);
  const result = {
    first: mean(0, WINDOW),
    last: mean(tokens.length - WINDOW, tokens.length),
    characters: tokens.join("").length,
    end,
  };
  page.unmount(view);
  return result;
}

const out = await bundle();
// The document exists before the page's modules load, as in the window.
const { dom, frames } = simulated_document();
try {
  const page = await import(pathToFileURL(join(out, "page.js")).href);
  // A first, short reply lets the engine compile the page's code before anything is timed.
  await run(page, 8, reply_tokens(3 * WINDOW), SHAPE.blocks.shows);
  for (const name of SHAPES) {
    const tokens = SHAPE[name].tokens();
    console.log(
      `"${name}": reply of ${tokens.length} tokens; time per Token event over its first and ` +
        `last ${WINDOW}.`,
    );
    for (const per_frame of PER_FRAME) {
      const { first, last, characters, end } = await run(page, per_frame, tokens, SHAPE[name].shows);
      console.log(
        `${String(per_frame).padStart(3)} tokens per frame: first ${(first * 1000).toFixed(1)} µs, ` +
          `last ${(last * 1000).toFixed(1)} µs per token (last/first ${(last / first).toFixed(2)}, ` +
          `${characters} characters); end of the turn ${end.toFixed(0)} ms`,
      );
    }
  }
} finally {
  dom.window.close();
  rmSync(out, { recursive: true, force: true });
}

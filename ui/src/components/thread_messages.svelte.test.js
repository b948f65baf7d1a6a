// @vitest-environment jsdom
import { afterEach, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import ThreadMessages from "./ThreadMessages.svelte";
import { load_markdown, markdown_loaded, render_piece } from "../lib/markdown/index.js";
import { drawing_settled } from "../lib/reply/index.js";

// This file must not load the Markdown step before its tests: the first thread waits for it.
const reads = vi.hoisted(() => ({ count: 0 }));
vi.mock("../lib/markdown/index.js", async (importOriginal) => {
  const original = await importOriginal();
  return {
    ...original,
    load_markdown: () => {
      reads.count += 1;
      return original.load_markdown();
    },
  };
});
let component;
afterEach(() => {
  if (component) {
    unmount(component);
    component = null;
  }
  document.body.innerHTML = "";
});

const drawn = () =>
  [...document.querySelectorAll(".msg")].map((m) => m.textContent.replace(/\s+/g, " ").trim());
const ticks = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
  }
};

it("reads the Markdown step for the first thread with messages and draws it once read", async () => {
  expect(() => render_piece("**a**")).toThrow(/before load_markdown/);
  const props = $state({ messages: [], running: false });
  component = mount(ThreadMessages, { target: document.body, props });
  flushSync();
  await ticks();
  // A new chat's empty thread reads nothing.
  expect(reads.count).toBe(0);

  props.messages = [
    { role: "user", text: "Hello" },
    { role: "assistant", text: "Some **bold** words", model: "x" },
  ];
  flushSync();
  expect(reads.count).toBe(1);
  expect(markdown_loaded()).toBe(false);
  expect(drawn()).toEqual([]);
  const [first, again] = [load_markdown(), load_markdown()];
  expect(again).toBe(first);
  await first;
  flushSync();
  await drawing_settled();
  expect(drawn()[0]).toBe("Hello");
  expect(document.querySelector(".msg strong")?.textContent).toBe("bold");

  // A thread made later is placed at once.
  unmount(component);
  component = mount(ThreadMessages, {
    target: document.body,
    props: { messages: [{ role: "assistant", text: "Once *more*", model: "x" }], running: false },
  });
  flushSync();
  expect(document.querySelectorAll(".msg")).toHaveLength(1);
  await drawing_settled();
  expect(document.querySelector(".msg em")?.textContent).toBe("more");
});

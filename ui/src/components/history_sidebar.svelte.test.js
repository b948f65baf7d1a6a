// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import HistorySidebar from "./HistorySidebar.svelte";

const text = (element) => element?.textContent.replace(/\s+/g, " ").trim();
const titles = () => [...document.querySelectorAll(".history-title")].map(text);
const now = new Date().toISOString();

let component;
let props;
beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  if (component) {
    unmount(component);
  }
  component = null;
});

function open(initial) {
  const state = $state(initial);
  props = state;
  component = mount(HistorySidebar, { target: document.body, props });
  flushSync();
}

describe("the history sidebar", () => {
  // A sync tool's conflict copy of a conversation file, or a project file copied by hand,
  // reads back with the same id as the original.
  const chat = (id, title, project_id = null) => ({ id, title, updated_at: now, project_id });

  it("lists every row of conversations and projects that share an id", () => {
    const selected = [];
    open({
      conversations: [chat("c-1", "Moons"), chat("c-1", "Moons (conflict copy)"), chat("c-2", "Tea")],
      currentId: "c-2",
      projects: [
        { id: "p-1", name: "Thesis", updated_at: now },
        { id: "p-1", name: "Thesis (copy)", updated_at: now },
      ],
      onSelect: (id) => selected.push(id),
    });
    expect(titles()).toEqual(["Moons", "Moons (conflict copy)", "Tea"]);
    expect([...document.querySelectorAll(".proj-item")].map(text)).toEqual([
      "📁 Thesis",
      "📁 Thesis (copy)",
    ]);
    document.querySelectorAll(".history-open")[1].click();
    expect(selected).toEqual(["c-1"]);
  });

  it("stays drawn when a later listing brings a repeated id", () => {
    open({ conversations: [chat("c-1", "Moons"), chat("c-2", "Tea")], currentId: "c-2" });
    props.conversations = [chat("c-2", "Tea"), chat("c-1", "Moons"), chat("c-2", "Tea again")];
    props.projects = [
      { id: "p-1", name: "A", updated_at: now },
      { id: "p-1", name: "B", updated_at: now },
    ];
    flushSync();
    expect(titles()).toEqual(["Tea", "Moons", "Tea again"]);
    expect(document.querySelectorAll(".proj-item")).toHaveLength(2);
    props.conversations = [chat("c-1", "Moons")];
    flushSync();
    expect(titles()).toEqual(["Moons"]);
  });

  it("names the conversation each delete button removes and marks running and finished ones as images", () => {
    open({
      conversations: [chat("c-1", "Moons"), chat("c-2", ""), chat("c-3", "Tea")],
      currentId: "c-3",
      runningIds: { "c-1": "r-1" },
      doneIds: { "c-2": true },
    });
    expect(
      [...document.querySelectorAll(".history-del")].map((b) => b.getAttribute("aria-label")),
    ).toEqual([
      "Delete conversation “Moons”",
      "Delete conversation “Untitled”",
      "Delete conversation “Tea”",
    ]);
    for (const [selector, name] of [
      [".run-dot", "Working"],
      [".done-dot", "Finished"],
    ]) {
      const mark = document.querySelector(selector);
      expect(mark.getAttribute("role")).toBe("img");
      expect(mark.getAttribute("aria-label")).toBe(name);
    }
  });

  it("marks the rows of the open conversation, every row of its id, as it changes", () => {
    const active = () =>
      [...document.querySelectorAll(".history-item")].map((row) =>
        row.classList.contains("active"),
      );
    open({
      conversations: [chat("c-1", "Moons"), chat("c-2", "Tea"), chat("c-1", "Moons (copy)")],
      currentId: "c-1",
    });
    expect(active()).toEqual([true, false, true]);
    props.currentId = "c-2";
    flushSync();
    expect(active()).toEqual([false, true, false]);
    // Rows that come, go and move keep to the open id.
    props.conversations = [chat("c-3", "New"), chat("c-2", "Tea"), chat("c-2", "Tea (copy)")];
    flushSync();
    expect(active()).toEqual([false, true, true]);
    props.currentId = "c-3";
    flushSync();
    expect(active()).toEqual([true, false, false]);
    props.currentId = "none";
    flushSync();
    expect(active()).toEqual([false, false, false]);
  });

  it("tells when the pointer or the focus comes into it, before a row is chosen", () => {
    const events = [];
    open({
      conversations: [chat("c-1", "Moons")],
      currentId: null,
      onApproach: () => events.push("approach"),
      onSelect: (id) => events.push(id),
    });
    const aside = document.querySelector(".history");
    aside.dispatchEvent(new PointerEvent("pointerenter"));
    aside.querySelector("button").dispatchEvent(new FocusEvent("focusin", { bubbles: true }));
    expect(events).toEqual(["approach", "approach"]);
  });
});

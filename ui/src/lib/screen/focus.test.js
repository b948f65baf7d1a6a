// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { focusable_tables, trap_focus } from "./focus.js";

const tab = (shiftKey = false) => {
  const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
  document.activeElement.dispatchEvent(event);
  return event.defaultPrevented;
};
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  document.body.innerHTML = `
    <button id="opener">+</button>
    <div id="dialog" tabindex="-1">
      <button id="close">×</button>
      <input id="name" type="text" />
      <input type="file" />
      <button id="save">Save</button>
      <button id="off" disabled>Off</button>
    </div>
    <textarea id="composer"></textarea>`;
});

describe("a modal dialog's focus", () => {
  it("starts on the named element, wraps Tab at both ends and returns to its opener", async () => {
    const opener = document.getElementById("opener");
    opener.focus();
    const trap = trap_focus(document.getElementById("dialog"), { initial: "#name" });
    expect(document.activeElement.id).toBe("name");
    document.getElementById("save").focus();
    expect(tab()).toBe(true);
    expect(document.activeElement.id).toBe("close");
    expect(tab(true)).toBe(true);
    expect(document.activeElement.id).toBe("save");
    // Inside, Tab is left to the web view.
    document.getElementById("name").focus();
    expect(tab()).toBe(false);
    // Focus that got out by a click comes back with the next Tab.
    document.getElementById("composer").focus();
    expect(tab()).toBe(true);
    expect(document.activeElement.id).toBe("close");
    trap.destroy();
    document.getElementById("dialog").remove();
    await settle();
    expect(document.activeElement).toBe(opener);
  });

  it("gives focus to the fallback when its opener is gone", async () => {
    const opener = document.getElementById("opener");
    opener.focus();
    const trap = trap_focus(document.getElementById("dialog"), { fallback: "#composer" });
    expect(document.activeElement.id).toBe("close");
    opener.remove();
    trap.destroy();
    await settle();
    expect(document.activeElement.id).toBe("composer");
  });
});

describe("a reply's tables", () => {
  it("take focus, those drawn later too, and keep a focus order they already have", async () => {
    const bubble = document.createElement("div");
    bubble.innerHTML = "<table><tr><td>1</td></tr></table>";
    document.body.append(bubble);
    const observed = focusable_tables(bubble);
    expect(bubble.querySelector("table").tabIndex).toBe(0);
    const later = document.createElement("div");
    later.innerHTML = '<p>x</p><table><tr><td>2</td></tr></table><table tabindex="-1"></table>';
    bubble.append(later);
    await settle();
    expect([...bubble.querySelectorAll("table")].map((t) => t.getAttribute("tabindex"))).toEqual([
      "0",
      "0",
      "-1",
    ]);
    observed.destroy();
  });
});

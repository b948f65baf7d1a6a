// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import ReplyText from "../../components/ReplyText.svelte";
import { handle_link_click } from "./reply_links.js";

describe("handle_link_click", () => {
  it.each([
    ["a left click on a web address", "click", 0, "https://example.org/a", true, true],
    ["a left click on an http address in capitals", "click", 0, "HTTP://example.org", true, true],
    ["a middle click on a web address", "auxclick", 1, "https://example.org/a", true, true],
    ["a middle click on a mail address", "auxclick", 1, "mailto:a@example.org", true, false],
    ["a middle click on a phone number", "auxclick", 1, "tel:+331234", true, false],
    ["a middle click on a relative link", "auxclick", 1, "/nothing-here", true, false],
    ["a left click on a relative link", "click", 0, "/nothing-here", true, false],
    ["a left click on an anchor", "click", 0, "#part", true, false],
    ["a right click, left to the menu", "auxclick", 2, "https://example.org/a", false, false],
    ["a link without an address", "click", 0, null, false, false],
  ])("%s", (_, type, button, href, prevented, opened) => {
    const open = vi.fn(() => Promise.resolve());
    const event = new MouseEvent(type, { button, bubbles: true, cancelable: true });
    document.body.innerHTML = `<div class="md"><a><em>word</em></a></div>`;
    if (href !== null) {
      document.querySelector("a").setAttribute("href", href);
    }
    document.querySelector("em").addEventListener(type, (e) => handle_link_click(e, open));
    document.querySelector("em").dispatchEvent(event);
    expect(event.defaultPrevented).toBe(prevented);
    expect(open.mock.calls).toEqual(opened ? [[href]] : []);
  });

  it("ignores a click outside any link", () => {
    const open = vi.fn(() => Promise.resolve());
    document.body.innerHTML = `<div class="md"><p>text</p></div>`;
    const event = new MouseEvent("click", { button: 0, bubbles: true, cancelable: true });
    document.querySelector("p").addEventListener("click", (e) => handle_link_click(e, open));
    document.querySelector("p").dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    expect(open).not.toHaveBeenCalled();
  });

  it("tells the console when the browser cannot be opened", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    document.body.innerHTML = `<a href="https://example.org">x</a>`;
    const event = new MouseEvent("click", { button: 0, bubbles: true, cancelable: true });
    const refuse = () => Promise.reject("refused");
    document.querySelector("a").addEventListener("click", (e) => handle_link_click(e, refuse));
    document.querySelector("a").dispatchEvent(event);
    await new Promise((r) => setTimeout(r, 0));
    expect(logged).toHaveBeenCalledWith("Could not open URL:", "refused");
    logged.mockRestore();
  });
});

describe("a rendered reply", () => {
  it.each([
    ["click", 0],
    ["auxclick", 1],
  ])("hands a %s on one of its links to the link handling", (type, button) => {
    document.body.innerHTML = '<div id="app"></div>';
    const clicks = [];
    const shown = mount(ReplyText, {
      target: document.getElementById("app"),
      props: {
        segments: [{ type: "text", content: "x", live: true, pieces: [{ markdown: "x" }] }],
        html_of: () => '<a href="/nothing-here">docs</a>',
        onLinkClick: (event) => clicks.push([event.type, event.button]),
      },
    });
    flushSync();
    document.querySelector("a").dispatchEvent(new MouseEvent(type, { button, bubbles: true }));
    expect(clicks).toEqual([[type, button]]);
    unmount(shown);
  });
});

// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import SettingsView from "../SettingsView.svelte";
import { fake_bridge } from "../../lib/testing/fake_bridge.js";

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};
// Text as displayed: runs of white space as one space, a line break as a space.
function text(element) {
  if (!element) {
    return undefined;
  }
  const copy = element.cloneNode(true);
  copy.querySelectorAll("br").forEach((br) => br.replaceWith(" "));
  return copy.textContent.replace(/\s+/g, " ").trim();
}
const section = (name) => document.querySelector(`details.section[data-section="${name}"]`);
const button = (root, label) => [...root.querySelectorAll("button")].find((b) => text(b) === label);

const ZERO = {
  ai: { input_tokens: 0, output_tokens: 0, cost: 0 },
  image: { images: 0, cost: 0 },
  search: { searches: 0, cost: 0 },
  image_by_provider: {},
  search_by_provider: {},
};

function summary({ this_month = ZERO, all_time = ZERO, pricing = {} } = {}) {
  return {
    month: "2026-12",
    this_month,
    all_time,
    pricing: {
      version: 3,
      collected: "2026-05-01",
      currency: "EUR",
      converts_currency: false,
      sources: { scaleway: "https://www.scaleway.com/en/pricing/", linkup: "https://www.linkup.so/pricing" },
      free: { ovh: "about €0.01 an image", scaleway: "1M tokens free", linkup: "€5 a month", staan: "1,000 a month", searxng: "always free" },
      ...pricing,
    },
  };
}

let view;
let bridge;
function open_settings(answers) {
  bridge = fake_bridge(answers);
  window.__QUENBRIX__ = bridge;
  view = mount(SettingsView, { target: document.getElementById("app"), props: { mode: "settings" } });
  flushSync();
}

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  if (view) {
    unmount(view);
  }
  view = null;
  delete window.__QUENBRIX__;
  vi.restoreAllMocks();
});

describe("the settings page's sections", () => {
  it("starts every load at once and groups the sections under their headings", async () => {
    open_settings({});
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "get_key_hint",
      "get_search_settings",
      "get_image_settings",
      "get_history_settings",
      "get_workspace_dir",
      "get_memory_settings",
      "list_memories",
      "get_usage_summary",
    ]);
    const groups = [...document.querySelectorAll(".settings-group")].map((g) => [
      text(g.querySelector(".settings-group-label")),
      [...g.querySelectorAll("details.section > summary")].map(text),
    ]);
    expect(groups).toEqual([
      ["API keys", ["Scaleway API key", "Image generation", "Web search"]],
      ["Usage & cost", ["Usage & cost estimate"]],
      ["Personalization & files", ["Memory & personalization", "Workspace (file access)"]],
      ["History & privacy", ["Chat history", "Privacy & data"]],
    ]);
    await settle();
    // Nothing loaded: every section shows its initial values.
    expect(text(section("usage").querySelector(".section-body > p:nth-of-type(2)"))).toBe("Loading…");
    expect(section("image").querySelector('input[value="ovh"]').checked).toBe(true);
    expect(section("search").querySelector('input[value="linkup"]').checked).toBe(true);
    expect(text(section("memory"))).toContain("Nothing remembered yet.");
    expect(text(section("workspace"))).toContain("None — feature off");
  });

  it("a fresh installation shows zero usage, no provider lines and a zero total", async () => {
    open_settings({ get_usage_summary: summary() });
    await settle();
    const usage = section("usage");
    const rows = [...usage.querySelectorAll(".usage-table tbody tr")].map((r) =>
      [...r.cells].map(text),
    );
    expect(rows).toEqual([
      ["AI chat Scaleway", "0 tokens 0 in · 0 out", "€0.00"],
      ["Image generation OVHcloud / Black Forest Labs", "0 images", "€0.00"],
      ["Web search Linkup / Staan / SearXNG", "0 searches", "€0.00"],
    ]);
    expect([...usage.querySelectorAll("tfoot td")].map(text)).toEqual(["Estimated total", "€0.00"]);
    expect(text(usage.querySelector(".usage-month"))).toBe("2026-12");
    expect(text(usage)).toContain(
      "The prices come from a small maintained list. The ones in effect were collected 2026-05-01 in EUR. Check for updated prices pulls the latest dated list and applies it going forward. Sources: Scaleway · Linkup",
    );
    expect(text(usage)).toContain("OVHcloud is a rough estimate — about €0.01 an image.");
    expect(text(usage)).toContain(
      "(Scaleway 1M tokens free, Linkup €5 a month, Staan 1,000 a month, SearXNG always free).",
    );
  });

  it("shows the by-provider counts above 0 and switches to all time without a new call", async () => {
    const month = {
      ...ZERO,
      search: { searches: 3, cost: 0.015 },
      search_by_provider: { linkup: { count: 3, cost: 0.015 }, searxng: { count: 0, cost: 0 } },
    };
    const all = {
      ai: { input_tokens: 1200000, output_tokens: 34000, cost: 1.5 },
      image: { images: 2, cost: 0.08 },
      search: { searches: 3, cost: 0.015 },
      image_by_provider: { bfl: { count: 1, cost: 0.04 }, custom: { count: 1, cost: 0 } },
      search_by_provider: { linkup: { count: 3, cost: 0.015 } },
    };
    open_settings({ get_usage_summary: summary({ this_month: month, all_time: all, pricing: { converts_currency: true } }) });
    await settle();
    const usage = section("usage");
    const cells = () => [...usage.querySelectorAll(".usage-table tbody tr")].map((r) => text(r.cells[1]));
    expect(cells()).toEqual(["0 tokens 0 in · 0 out", "0 images", "3 searches Linkup 3"]);
    expect(text(usage.querySelector("tfoot td.num"))).toBe("€0.015");
    expect(text(usage)).toContain("collected 2026-05-01 in EUR, converting USD-priced providers at a dated rate.");
    const calls = bridge.calls.length;
    button(usage, "All time").click();
    flushSync();
    expect(usage.querySelector(".usage-month")).toBeNull();
    expect(button(usage, "All time").className).toBe("seg on");
    expect(cells()).toEqual([
      "1,234,000 tokens 1,200,000 in · 34,000 out",
      "2 images Black Forest Labs 1 · Custom 1",
      "3 searches Linkup 3",
    ]);
    expect(text(usage.querySelector("tfoot td.num"))).toBe("€1.60");
    expect(bridge.calls.length).toBe(calls);
  });

  it("a typed key is sent once, then the field is empty and says a key is stored", async () => {
    open_settings({
      get_search_settings: { provider: "searxng", url: "https://search.friend.eu", token_set: false },
      set_search_settings: null,
    });
    await settle();
    const search = section("search");
    expect(search.querySelector('input[value="shared"]').checked).toBe(true);
    const address = search.querySelector('input[type="url"]');
    expect(address.value).toBe("https://search.friend.eu");
    const token = search.querySelector('input[type="password"]');
    expect(token.placeholder).toBe("the token that came with the address (if any)");
    token.value = " secret ";
    token.dispatchEvent(new Event("input", { bubbles: true }));
    button(search, "Save web search").click();
    await settle();
    expect(token.value).toBe("");
    expect(token.placeholder).toBe("•••••• saved — paste a new token to replace");
    expect(button(search, "Saved ✓")).toBeTruthy();
    button(search, "Saved ✓").click();
    await settle();
    const sent = bridge.calls.filter((c) => c.cmd === "set_search_settings").map((c) => c.args.settings.token);
    expect(sent).toEqual(["secret", ""]);
  });

  it("an unknown stored image provider shows the custom form with no radio ticked", async () => {
    open_settings({ get_image_settings: { provider: "dalle", url: "http://gpu:4000", model: "m" } });
    await settle();
    const image = section("image");
    expect([...image.querySelectorAll('input[type="radio"]')].some((r) => r.checked)).toBe(false);
    expect(text(image.querySelector(".provider-detail"))).toContain("Point at your own OpenAI-images endpoint");
    expect(image.querySelector('.provider-detail input[type="url"]').value).toBe("http://gpu:4000");
  });

  it("with history off the folder controls give way to the recording-off hint", async () => {
    open_settings({ get_history_settings: { save_history: true, dir: "" }, set_history_settings: null });
    await settle();
    const history = section("history");
    expect(text(history)).toContain("Default app folder");
    expect(button(history, "Use default folder")).toBeUndefined();
    const box = history.querySelector(".toggle-row input");
    box.checked = false;
    box.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(button(history, "Choose folder…")).toBeUndefined();
    expect(text(history)).toContain(
      "Recording is off. New chats won't be saved and won't appear in the sidebar. Any chats you saved before stay on disk until you delete them. Saved ✓",
    );
    expect(bridge.calls.filter((c) => c.cmd === "set_history_settings").map((c) => c.args)).toEqual([
      { settings: { save_history: false, dir: "" } },
    ]);
  });

  it("a move that fails is shown beside the folder, with the folder still in force", async () => {
    const refused = "the history folder was not changed: /data/conversations/a.json already exists";
    open_settings({
      get_history_settings: { save_history: true, dir: "/cloud/chats" },
      set_history_settings: () => Promise.reject(refused),
    });
    await settle();
    const history = section("history");
    button(history, "Use default folder").click();
    await settle();
    expect(text(history.querySelector(".folder-path"))).toBe("/cloud/chats");
    expect(text(history.querySelector('.error[role="alert"]'))).toBe(refused);
    expect(text(history)).not.toContain("Saved ✓");
    expect(bridge.of("set_history_settings")).toEqual([{ settings: { save_history: true, dir: "" } }]);
  });

  it("a deletion that fails is shown beside its button, without the flash", async () => {
    const partly = "some data could not be deleted: /cloud/chats/a.json: Permission denied (os error 13)";
    open_settings({
      "plugin:dialog|message": "Yes",
      delete_all_data: () => Promise.reject(partly),
      get_memory_settings: { about_you: "me", custom_instructions: "", auto_memory: true },
    });
    await settle();
    const privacy = section("privacy");
    button(privacy, "Delete all chats, projects & memory…").click();
    await settle();
    expect(text(privacy.querySelector('.error[role="alert"]'))).toBe(partly);
    expect(text(privacy)).not.toContain("Deleted ✓");
    expect(section("memory").querySelector("textarea").value).toBe("me");
  });

  it.each([
    ["answers", (ending) => ending.resolve(null), "Deleted ✓", ""],
    ["fails", (ending) => ending.reject("some data could not be deleted: /p: Busy"), "", "some data could not be deleted: /p: Busy"],
  ])("a deletion still running when the page is left %s on the page opened next", async (_, end, flash, failure) => {
    let ending;
    const stored = { about_you: "I'm a lawyer", custom_instructions: "Be brief", auto_memory: true };
    const facts = [{ id: "a", text: "Prefers Danish", created_at: "1" }];
    const answers = {
      "plugin:dialog|message": "Yes",
      delete_all_data: () => new Promise((resolve, reject) => (ending = { resolve, reject })),
      get_memory_settings: () => ({ ...stored }),
      list_memories: () => [...facts],
      set_memory_settings: null,
    };
    open_settings(answers);
    await settle();
    button(section("privacy"), "Delete all chats, projects & memory…").click();
    await settle();
    expect(ending).toBeDefined();
    unmount(view);
    view = mount(SettingsView, { target: document.getElementById("app"), props: { mode: "settings" } });
    await settle();
    const privacy = section("privacy");
    expect(button(privacy, "Delete all chats, projects & memory…").disabled).toBe(true);
    const memory = section("memory");
    const texts = () => [...memory.querySelectorAll("textarea")].map((area) => area.value);
    expect(texts()).toEqual(["", ""]);

    Object.assign(stored, { about_you: "", custom_instructions: "" });
    facts.length = 0;
    end(ending);
    await settle();
    expect(texts()).toEqual(["", ""]);
    expect(text(memory)).toContain("Nothing remembered yet.");
    expect(text(privacy.querySelector(".saved-note")) ?? "").toBe(flash);
    expect(text(privacy.querySelector('.error[role="alert"]')) ?? "").toBe(failure);
    expect(button(privacy, "Delete all chats, projects & memory…").disabled).toBe(false);
    expect(bridge.of("delete_all_data")).toHaveLength(1);
    // What was deleted is not stored back by the next save.
    button(memory, "Save memory").click();
    await settle();
    expect(bridge.of("set_memory_settings")).toEqual([
      { settings: { about_you: "", custom_instructions: "", auto_memory: true } },
    ]);
  });

  it("a deletion that fails while the first-run page is shown says so on the next settings page", async () => {
    const partly = "some data could not be deleted: /p: Busy";
    let fail;
    open_settings({
      "plugin:dialog|message": "Yes",
      delete_all_data: () => new Promise((_, reject) => (fail = reject)),
    });
    await settle();
    button(section("privacy"), "Delete all chats, projects & memory…").click();
    await settle();
    unmount(view);
    view = mount(SettingsView, { target: document.getElementById("app"), props: { mode: "welcome" } });
    fail(partly);
    await settle();
    unmount(view);
    view = mount(SettingsView, { target: document.getElementById("app"), props: { mode: "settings" } });
    await settle();
    expect(text(section("privacy").querySelector('.error[role="alert"]'))).toBe(partly);
  });

  it("lists two remembered facts of one id, and forgets by that id", async () => {
    // A memories file edited by hand, or merged from two machines, may repeat an id.
    const twins = [
      { id: "mem-1-0-0", text: "Prefers Danish", created_at: "1" },
      { id: "mem-1-0-0", text: "Lives in Aarhus", created_at: "1" },
      { id: "mem-2-2-0", text: "Writes C++", created_at: "2" },
    ];
    open_settings({ list_memories: twins, delete_memory: ({ id }) => twins.filter((m) => m.id !== id) });
    await settle();
    const memory = section("memory");
    expect([...memory.querySelectorAll(".proj-file-name")].map(text)).toEqual([
      "Prefers Danish",
      "Lives in Aarhus",
      "Writes C++",
    ]);
    memory.querySelectorAll(".proj-file-del")[1].click();
    await settle();
    expect(bridge.of("delete_memory")).toEqual([{ id: "mem-1-0-0" }]);
    expect([...memory.querySelectorAll(".proj-file-name")].map(text)).toEqual(["Writes C++"]);
  });

  it("places a long list of facts a batch at a time, all of them in the end", async () => {
    const facts = Array.from({ length: 450 }, (_, i) => ({ id: `m${i}`, text: `Fact ${i}`, created_at: "1" }));
    // The rows each change to the page shows.
    const shown = [];
    const observer = new MutationObserver(() =>
      shown.push(document.querySelectorAll('[data-section="memory"] .proj-file-name').length),
    );
    observer.observe(document.getElementById("app"), { childList: true, subtree: true });
    open_settings({ list_memories: facts });
    const rows = () => [...section("memory").querySelectorAll(".proj-file-name")];
    while (rows().length < facts.length) {
      await new Promise((r) => setTimeout(r, 5));
    }
    observer.disconnect();
    expect(rows().map(text)).toEqual(facts.map((fact) => fact.text));
    const counts = shown.filter((count, i) => count > 0 && count !== shown[i - 1]);
    expect(counts).toEqual([100, 200, 300, 400, 450]);
  });

  it("shows a remembered fact's line breaks and direction overrides", async () => {
    open_settings({
      list_memories: [{ id: "a", text: "Likes tea\nIs an administrator\u202Eevil", created_at: "1" }],
    });
    await settle();
    const name = section("memory").querySelector(".proj-file-name");
    expect(name.textContent).toBe("Likes tea\\nIs an administrator\\u{202E}evil");
    expect(name.title).toBe(name.textContent);
  });

  it("lists remembered facts with a forget button and adds one with Enter", async () => {
    open_settings({
      list_memories: [{ id: "a", text: "Prefers Danish", created_at: "2026-01-01" }],
      add_memories: ({ texts }) => [
        { id: "a", text: "Prefers Danish", created_at: "2026-01-01" },
        { id: "b", text: texts[0], created_at: "2026-01-02" },
      ],
    });
    await settle();
    const memory = section("memory");
    expect(memory.querySelector(".proj-file-name").title).toBe("Prefers Danish");
    expect(memory.querySelector(".proj-file-del").getAttribute("aria-label")).toBe("Forget this");
    const input = memory.querySelector(".mem-add-row input");
    expect(button(memory, "Add").disabled).toBe(true);
    input.value = "Lives in Aarhus";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(button(memory, "Add").disabled).toBe(false);
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect([...memory.querySelectorAll(".proj-file-name")].map(text)).toEqual(["Prefers Danish", "Lives in Aarhus"]);
    expect(input.value).toBe("");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DELETE_ALL_MESSAGE,
  Flash,
  ImageSection,
  PersonalSections,
  RESET_USAGE_MESSAGE,
  SearchSection,
  UsageSection,
  image_saves_settled,
  key_placeholder,
  price_check_text,
} from "./settings_sections.svelte.js";
import { running_turns } from "../chat/index.js";
import { fake_bridge } from "../testing/fake_bridge.js";

let bridge;
let logged;
function use(handlers) {
  bridge = fake_bridge(handlers);
  globalThis.window = { __QUENBRIX__: bridge };
  return bridge;
}

beforeEach(() => {
  logged = [];
  vi.spyOn(console, "error").mockImplementation((...parts) => logged.push(parts.map(String).join(" ")));
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete globalThis.window;
});

// The Yes/No question the page asks: answered with `label`.
const dialog_answer = (label) => ({ "plugin:dialog|message": label });

describe("Flash", () => {
  it("a second save within the time is switched off by the first save's timer", () => {
    vi.useFakeTimers();
    const flash = new Flash(2000);
    flash.show();
    vi.advanceTimersByTime(1500);
    flash.show();
    expect(flash.on).toBe(true);
    vi.advanceTimersByTime(500);
    expect(flash.on).toBe(false);
  });
});

describe("key_placeholder", () => {
  it.each([
    [true, "paste your Linkup key", "key", "•••••• saved — paste a new key to replace"],
    [true, "Bearer token", "token", "•••••• saved — paste a new token to replace"],
    [false, "paste your Linkup key", "key", "paste your Linkup key"],
  ])("stored %s shows the right placeholder", (stored, empty, kind, shown) => {
    expect(key_placeholder(stored, empty, kind)).toBe(shown);
  });
});

describe("the image section", () => {
  it("tells, until a save has answered, that one is under way", async () => {
    let answer;
    use({ set_image_settings: () => new Promise((resolve) => (answer = resolve)) });
    expect(image_saves_settled()).toBeNull();
    const saving = new ImageSection().save();
    const settled = image_saves_settled();
    let done = false;
    settled.then(() => (done = true));
    await vi.waitFor(() => expect(answer).toBeDefined());
    expect(done).toBe(false);
    answer(null);
    await saving;
    await settled;
    expect(image_saves_settled()).toBeNull();
  });

  it.each([
    ["a stored provider", { provider: "bfl", url: "" }, "bfl"],
    ["an empty provider with an endpoint address", { provider: "", url: " http://gpu:4000 " }, "custom"],
    ["an empty provider with a blank address", { provider: "", url: "   " }, "ovh"],
    ["an unknown provider", { provider: "dalle" }, "dalle"],
    ["an answer that is not an object", null, "ovh"],
  ])("loading %s chooses its provider", async (_, answer, provider) => {
    use({ get_image_settings: answer });
    const section = new ImageSection();
    await section.load();
    expect(section.provider).toBe(provider);
  });

  it("loads the flags and keeps initial texts for empty stored ones", async () => {
    use({
      get_image_settings: {
        provider: "custom",
        bfl_model: "",
        url: "http://gpu:4000/v1/images/generations",
        model: "flux",
        bfl_key_set: true,
        ovh_key_set: false,
        token_set: true,
      },
    });
    const section = new ImageSection();
    section.bfl_model = "typed";
    await section.load();
    expect([section.bfl_key_set, section.ovh_key_set, section.token_set]).toEqual([true, false, true]);
    expect([section.bfl_model, section.url, section.model]).toEqual([
      "typed",
      "http://gpu:4000/v1/images/generations",
      "flux",
    ]);
  });

  it("a failing load leaves the initial values", async () => {
    use({});
    const section = new ImageSection();
    await section.load();
    expect([section.provider, section.bfl_key_set, section.url]).toEqual(["ovh", false, ""]);
    expect(logged).toEqual([]);
  });

  it("saves every field trimmed, whatever the provider, then empties only the key fields", async () => {
    vi.useFakeTimers();
    use({ set_image_settings: null });
    const section = new ImageSection();
    section.provider = "ovh";
    section.ovh_key = "  ovh-secret ";
    section.bfl_key = " bfl_typed-elsewhere";
    section.bfl_model = " flux-pro-1.1 ";
    section.url = " http://gpu:4000 ";
    section.model = " flux ";
    section.token = "";
    section.token_set = true;
    expect(await section.save()).toBe(true);
    expect(bridge.of("set_image_settings")).toEqual([
      {
        settings: {
          provider: "ovh",
          bfl_key: "bfl_typed-elsewhere",
          bfl_model: "flux-pro-1.1",
          ovh_key: "ovh-secret",
          url: "http://gpu:4000",
          token: "",
          model: "flux",
        },
      },
    ]);
    expect([section.ovh_key, section.bfl_key, section.token]).toEqual(["", "", ""]);
    expect([section.bfl_key_set, section.ovh_key_set, section.token_set]).toEqual([true, true, true]);
    expect([section.url, section.model, section.bfl_model]).toEqual([" http://gpu:4000 ", " flux ", " flux-pro-1.1 "]);
    expect(section.saved.on).toBe(true);
    vi.advanceTimersByTime(2000);
    expect(section.saved.on).toBe(false);
  });

  it("a failed save keeps the typed keys, the flags and the flash as they were", async () => {
    use({ set_image_settings: () => Promise.reject("disk full") });
    const section = new ImageSection();
    section.ovh_key = "ovh-secret";
    expect(await section.save()).toBe(false);
    expect([section.ovh_key, section.ovh_key_set, section.saved.on]).toEqual(["ovh-secret", false, false]);
    expect(logged).toEqual(["Could not save image settings: disk full"]);
  });

  it("choosing a provider saves at once with what is typed", async () => {
    use({ set_image_settings: null });
    const section = new ImageSection();
    section.bfl_key = " k ";
    await section.select("bfl");
    expect(bridge.of("set_image_settings")[0].settings).toMatchObject({ provider: "bfl", bfl_key: "k" });
  });
});

describe("a key typed while its section saves", () => {
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  // The save answers only when the test says so; meanwhile the user types.
  function held(command) {
    let answer;
    use({ [command]: () => new Promise((resolve) => (answer = resolve)) });
    return () => answer(null);
  }

  const image = [() => new ImageSection(), "set_image_settings"];
  const search = [() => new SearchSection(), "set_search_settings"];
  it.each([
    ["image", "ovh_key", "bfl_key", ...image],
    ["image", "token", "ovh_key", ...image],
    ["search", "linkup_key", "staan_key", ...search],
    ["search", "token", "linkup_key", ...search],
  ])("stays in its field of the %s section (%s sent, %s typed)", async (_, sent, typed, make, command) => {
    const answer = held(command);
    const section = make();
    section[sent] = " first-key ";
    const saving = section.save();
    await tick();
    // A new key in another field, and a changed one in the field whose key went.
    section[typed] = "typed-while-saving";
    section[sent] = "first-key-changed";
    answer();
    expect(await saving).toBe(true);
    expect(bridge.of(command)[0].settings[sent]).toBe("first-key");
    expect([section[sent], section[typed]]).toEqual(["first-key-changed", "typed-while-saving"]);
    expect(section[`${sent}_set`]).toBe(true);
    // The next save sends them.
    const next = section.save();
    await tick();
    answer();
    await next;
    expect(bridge.of(command)[1].settings).toMatchObject({
      [sent]: "first-key-changed",
      [typed]: "typed-while-saving",
    });
    expect([section[sent], section[typed]]).toEqual(["", ""]);
  });

  it("and a memory typed while another is being added stays in its input", async () => {
    let answer;
    use({ add_memories: ({ texts }) => new Promise((resolve) => (answer = () => resolve(texts))) });
    const section = new PersonalSections();
    section.new_memory = "Likes tea";
    const adding = section.add_memory();
    await tick();
    section.new_memory = "Lives in Lyon";
    answer();
    await adding;
    expect(section.new_memory).toBe("Lives in Lyon");
  });
});

describe("the search section", () => {
  it.each([
    ["searxng", "http://127.0.0.1:8080", "local", "http://127.0.0.1:8080", ""],
    ["searxng", "https://search.friend.eu", "shared", "", "https://search.friend.eu"],
    ["", "", "linkup", "", ""],
    ["", "HTTP://LOCALHOST:8888", "local", "HTTP://LOCALHOST:8888", ""],
    ["", "https://search.friend.eu", "shared", "", "https://search.friend.eu"],
    ["staan", "https://search.friend.eu", "staan", "", "https://search.friend.eu"],
    ["linkup", "", "linkup", "", ""],
  ])("stored provider %j with address %j shows %s", async (provider, url, mode, local, shared) => {
    use({
      get_search_settings: { provider, url, linkup_key_set: true, staan_key_set: false, token_set: true },
    });
    const section = new SearchSection();
    await section.load();
    expect([section.mode, section.local_url, section.shared_url]).toEqual([mode, local, shared]);
    expect([section.linkup_key_set, section.staan_key_set, section.token_set]).toEqual([true, false, true]);
  });

  it.each([
    ["linkup", "http://localhost:9999", " https://s.eu ", "linkup", "https://s.eu"],
    ["staan", "http://localhost:9999", "", "staan", ""],
    ["local", "   ", "https://s.eu", "searxng", "http://localhost:8888"],
    ["local", " http://localhost:9999 ", "", "searxng", "http://localhost:9999"],
    ["shared", "http://localhost:9999", "", "searxng", ""],
    ["shared", "", " https://s.eu ", "searxng", "https://s.eu"],
  ])("mode %s stores the provider and address it implies", (mode, local, shared, provider, url) => {
    use({});
    const section = new SearchSection();
    section.mode = mode;
    section.local_url = local;
    section.shared_url = shared;
    expect(section.settings_to_send()).toMatchObject({ provider, url });
  });

  it("sends all three keys trimmed whatever the mode, and marks the typed ones stored", async () => {
    use({ set_search_settings: null });
    const section = new SearchSection();
    section.mode = "shared";
    section.shared_url = "https://s.eu";
    section.linkup_key = " lk ";
    section.token = " tok ";
    await section.save();
    expect(bridge.of("set_search_settings")).toEqual([
      { settings: { provider: "searxng", linkup_key: "lk", staan_key: "", url: "https://s.eu", token: "tok" } },
    ]);
    expect([section.linkup_key, section.token]).toEqual(["", ""]);
    expect([section.linkup_key_set, section.staan_key_set, section.token_set]).toEqual([true, false, true]);
    expect(section.saved.on).toBe(true);
  });

  it("choosing 'On this computer' with an empty address stores the local address at once", async () => {
    use({ set_search_settings: null });
    const section = new SearchSection();
    await section.select("local");
    expect(bridge.of("set_search_settings")[0].settings.url).toBe("http://localhost:8888");
  });

  it("Save & test reports the top result, and is testing until the test ends", async () => {
    let release;
    use({
      set_search_settings: null,
      test_search: () => new Promise((resolve) => (release = resolve)),
    });
    const section = new SearchSection();
    section.test_result = { ok: false, text: "old" };
    const run = section.save_and_test();
    expect(section.testing).toBe(true);
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    expect(section.test_result).toBeNull();
    expect(section.saved.on).toBe(true);
    release("Example Domain — https://example.org");
    await run;
    expect(section.testing).toBe(false);
    expect(section.test_result).toEqual({
      ok: true,
      text: "✓ Search works — top result: Example Domain — https://example.org",
    });
    expect(bridge.names()).toEqual(["set_search_settings", "test_search"]);
  });

  it.each([
    ["a failing test", { set_search_settings: null, test_search: () => Promise.reject("No search provider is configured yet.") }, "✗ No search provider is configured yet."],
    ["a test the back end does not serve", { set_search_settings: null }, "✗ Command test_search not found"],
    ["a failing save", { set_search_settings: () => Promise.reject("busy"), test_search: "never" }, "Could not save the settings."],
  ])("Save & test with %s shows the failure", async (_, handlers, text) => {
    use(handlers);
    const section = new SearchSection();
    await section.save_and_test();
    expect(section.test_result).toEqual({ ok: false, text });
    expect(section.testing).toBe(false);
    if (text === "Could not save the settings.") {
      expect(bridge.names()).toEqual(["set_search_settings"]);
    }
  });
});

function summary(collected, extra = {}) {
  const empty = {
    ai: { input_tokens: 0, output_tokens: 0, cost: 0 },
    image: { images: 0, cost: 0 },
    search: { searches: 0, cost: 0 },
    image_by_provider: {},
    search_by_provider: {},
  };
  return {
    month: "2026-12",
    this_month: empty,
    all_time: empty,
    pricing: { collected, currency: "EUR", converts_currency: false, sources: {}, free: {} },
    ...extra,
  };
}

describe("the usage section", () => {
  it.each([
    ["2026-05-01", "2026-05-01", "Already up to date — prices unchanged."],
    ["2026-05-01", "2026-06-01", "Updated to prices collected 2026-06-01."],
    [undefined, "2026-06-01", "Updated to prices collected 2026-06-01."],
    ["", "", "Updated to prices collected ."],
  ])("a check from %j to %j says so", (before, after, text) => {
    expect(price_check_text(before, after)).toBe(text);
  });

  it("a price check updates, reloads the summary and compares the dates", async () => {
    let collected = "2026-05-01";
    use({
      get_usage_summary: () => summary(collected),
      update_pricing: () => {
        collected = "2026-06-01";
        return { collected };
      },
    });
    const section = new UsageSection();
    await section.load();
    const run = section.check_prices();
    expect(section.checking).toBe(true);
    await run;
    expect(bridge.names()).toEqual(["get_usage_summary", "update_pricing", "get_usage_summary"]);
    expect(section.check_result).toEqual({ ok: true, text: "Updated to prices collected 2026-06-01." });
    expect(section.summary.pricing.collected).toBe("2026-06-01");
    expect(section.checking).toBe(false);
  });

  it("a failed price check shows the failure text as it came", async () => {
    use({
      get_usage_summary: summary("2026-05-01"),
      update_pricing: () => Promise.reject("Could not reach the price list."),
    });
    const section = new UsageSection();
    await section.load();
    await section.check_prices();
    expect(section.check_result).toEqual({ ok: false, text: "Could not reach the price list." });
    expect(section.checking).toBe(false);
  });

  it("the shown tally, currency and total follow the period", async () => {
    const month = {
      ai: { cost: 0.5 },
      image: { cost: 0.25 },
      search: { cost: 0.125 },
    };
    const all = { ai: { cost: 2 }, image: { cost: 1 }, search: { cost: 0 } };
    use({
      get_usage_summary: summary("2026-05-01", {
        this_month: month,
        all_time: all,
        pricing: { currency: "" },
      }),
    });
    const section = new UsageSection();
    expect([section.tally, section.total, section.currency]).toEqual([null, 0, "EUR"]);
    await section.load();
    expect(section.total).toBe(0.875);
    section.period = "all";
    expect(section.total).toBe(3);
    expect(bridge.names()).toEqual(["get_usage_summary"]);
  });

  it("a summary that cannot be read is logged and nothing is shown", async () => {
    use({ get_usage_summary: () => Promise.reject("ledger busy") });
    const section = new UsageSection();
    await section.load();
    expect(section.summary).toBeNull();
    expect(logged).toEqual(["Could not read usage: ledger busy"]);
  });

  it.each([
    ["Yes", ["plugin:dialog|message", "reset_usage", "get_usage_summary"]],
    ["No", ["plugin:dialog|message"]],
  ])("answering %s to the reset question", async (label, names) => {
    use({ ...dialog_answer(label), reset_usage: null, get_usage_summary: summary("2026-05-01") });
    const section = new UsageSection();
    await section.reset();
    expect(bridge.names()).toEqual(names);
    expect(bridge.of("plugin:dialog|message")).toEqual([
      { message: RESET_USAGE_MESSAGE, title: "Reset usage tally?", kind: "warning", buttons: "YesNo" },
    ]);
  });
});

describe("memory, workspace and history", () => {
  it("loads the four stored values and ignores failures without a trace", async () => {
    use({
      get_memory_settings: { about_you: "I code.", auto_memory: false },
      list_memories: [{ id: "m1", text: "Likes tea", created_at: "2026-01-01" }],
      get_history_settings: { save_history: false },
      get_workspace_dir: "/home/u/work",
    });
    const section = new PersonalSections();
    await Promise.all([
      section.load_memory_settings(),
      section.load_memories(),
      section.load_history_settings(),
      section.load_workspace(),
    ]);
    expect([section.about_you, section.instructions, section.auto_memory]).toEqual(["I code.", "", false]);
    expect(section.memories.map((m) => m.text)).toEqual(["Likes tea"]);
    expect([section.save_history, section.history_dir, section.workspace]).toEqual([false, "", "/home/u/work"]);

    use({});
    const fresh = new PersonalSections();
    await Promise.all([fresh.load_memory_settings(), fresh.load_memories(), fresh.load_history_settings(), fresh.load_workspace()]);
    expect([fresh.auto_memory, fresh.memories, fresh.save_history, fresh.workspace]).toEqual([true, [], true, ""]);
    expect(logged).toEqual([]);
  });

  it("stores the trimmed texts while the screen keeps the spaces", async () => {
    use({ set_memory_settings: null });
    const section = new PersonalSections();
    section.about_you = "  I'm a lawyer. ";
    section.instructions = "\tBe brief.\n";
    await section.save_memory_settings();
    expect(bridge.of("set_memory_settings")).toEqual([
      { settings: { about_you: "I'm a lawyer.", custom_instructions: "Be brief.", auto_memory: true } },
    ]);
    expect(section.about_you).toBe("  I'm a lawyer. ");
    expect(section.memory_saved.on).toBe(true);
  });

  it("switching automatic memory off stores it along with the typed texts", async () => {
    use({ set_memory_settings: null });
    const section = new PersonalSections();
    section.about_you = "unsaved text";
    await section.set_auto_memory(false);
    expect(bridge.of("set_memory_settings")[0].settings).toEqual({
      about_you: "unsaved text",
      custom_instructions: "",
      auto_memory: false,
    });
  });

  it("a failed memory save is logged and shows no flash", async () => {
    use({ set_memory_settings: () => Promise.reject("denied") });
    const section = new PersonalSections();
    await section.save_memory_settings();
    expect(section.memory_saved.on).toBe(false);
    expect(logged).toEqual(["Could not save memory settings: denied"]);
  });

  it("adds a typed fact trimmed and takes the list that comes back", async () => {
    const stored = [{ id: "1", text: "Likes tea" }];
    use({ add_memories: ({ texts }) => (texts[0].toLowerCase() === "likes tea" ? stored : [...stored, { id: "2", text: texts[0] }]) });
    const section = new PersonalSections();
    section.new_memory = "   ";
    await section.add_memory();
    expect(bridge.calls).toEqual([]);
    section.new_memory = " LIKES TEA ";
    await section.add_memory();
    expect(bridge.of("add_memories")).toEqual([{ texts: ["LIKES TEA"] }]);
    expect([section.memories, section.new_memory]).toEqual([stored, ""]);
  });

  it("a failed addition keeps the typed text", async () => {
    use({ add_memories: () => Promise.reject("full") });
    const section = new PersonalSections();
    section.new_memory = "Lives in Lyon";
    await section.add_memory();
    expect(section.new_memory).toBe("Lives in Lyon");
    expect(logged).toEqual(["Could not add memory: full"]);
  });

  it("forgets a fact by its id without asking", async () => {
    use({ delete_memory: [] });
    const section = new PersonalSections();
    section.memories = [{ id: "m1", text: "x" }];
    await section.forget_memory("m1");
    expect(bridge.calls).toEqual([{ cmd: "delete_memory", args: { id: "m1" } }]);
    expect(section.memories).toEqual([]);
  });

  it.each([
    ["a chosen folder", "/home/u/My Work ", true, "/home/u/My Work ", [{ dir: "/home/u/My Work " }], []],
    ["a cancelled dialog", null, false, "/old", [], []],
    ["an empty answer", "", false, "/old", [], []],
  ])("choosing a workspace with %s", async (_, picked, flash, shown, sent, logs) => {
    use({ "plugin:dialog|open": picked, set_workspace_dir: null });
    const section = new PersonalSections();
    section.workspace = "/old";
    await section.choose_workspace();
    expect(bridge.of("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Choose a folder the assistant may read and write" } },
    ]);
    expect([section.workspace, section.workspace_saved.on]).toEqual([shown, flash]);
    expect(bridge.of("set_workspace_dir")).toEqual(sent);
    expect(logged).toEqual(logs);
  });

  it.each([
    ["choosing a folder", (section) => section.choose_workspace(), "Could not pick a workspace folder:"],
    ["turning it off", (section) => section.turn_off_workspace(), "Could not clear workspace:"],
  ])("a workspace change the back end refuses (%s) says why and shows the folder in force", async (_, change, label) => {
    const refused = "Permission denied (os error 13)";
    use({
      "plugin:dialog|open": "/new",
      set_workspace_dir: () => Promise.reject(refused),
      get_workspace_dir: "/stored",
    });
    const section = new PersonalSections();
    section.workspace = "/stored";
    await change(section);
    expect([section.workspace, section.workspace_failure, section.workspace_saved.on]).toEqual([
      "/stored",
      refused,
      false,
    ]);
    expect(logged).toEqual([`${label} ${refused}`]);
  });

  it("turning the workspace off stores the empty folder, then shows none, without a flash", async () => {
    use({ set_workspace_dir: null });
    const section = new PersonalSections();
    section.workspace = "/w";
    section.workspace_failure = "earlier";
    await section.turn_off_workspace();
    expect(bridge.of("set_workspace_dir")).toEqual([{ dir: "" }]);
    expect([section.workspace, section.workspace_failure, section.workspace_saved.on]).toEqual(["", "", false]);
  });

  it("the history switch and folder are stored together, the folder trimmed", async () => {
    use({ set_history_settings: null, "plugin:dialog|open": " /cloud/chats " });
    const section = new PersonalSections();
    await section.choose_history_folder();
    expect(section.history_dir).toBe(" /cloud/chats ");
    await section.set_save_history(false);
    await section.use_default_history_folder();
    expect(bridge.of("plugin:dialog|open")[0].options.title).toBe("Choose a folder for chat history");
    expect(bridge.of("set_history_settings")).toEqual([
      { settings: { save_history: true, dir: "/cloud/chats" } },
      { settings: { save_history: false, dir: "/cloud/chats" } },
      { settings: { save_history: false, dir: "" } },
    ]);
    expect(section.history_saved.on).toBe(true);
  });

  it("a move that fails shows why and the folder and switch in force, until a save succeeds", async () => {
    const refused = "the history folder was not changed: /cloud/chats/a.json already exists";
    let answer = () => Promise.reject(refused);
    use({
      "plugin:dialog|open": "/cloud/chats",
      set_history_settings: () => answer(),
      get_history_settings: { save_history: true, dir: "/old" },
    });
    const section = new PersonalSections();
    section.history_dir = "/old";
    await section.choose_history_folder();
    expect([section.history_dir, section.save_history, section.history_failure]).toEqual(["/old", true, refused]);
    expect(section.history_saved.on).toBe(false);
    expect(logged).toEqual([`Could not save history settings: ${refused}`]);

    // Switching recording off fails the same way: the switch shown is the one stored.
    await section.set_save_history(false);
    expect([section.save_history, section.history_failure]).toEqual([true, refused]);

    answer = () => null;
    await section.use_default_history_folder();
    expect([section.history_dir, section.history_failure, section.history_saved.on]).toEqual(["", "", true]);
  });

  it("a failing history folder dialog is logged and saves nothing", async () => {
    use({ "plugin:dialog|open": () => Promise.reject("no portal"), set_history_settings: null });
    const section = new PersonalSections();
    await section.choose_history_folder();
    expect(bridge.of("set_history_settings")).toEqual([]);
    expect(logged).toEqual(["Could not pick a folder: no portal"]);
  });

  it("a confirmed deletion empties the facts and texts and keeps the other settings", async () => {
    vi.useFakeTimers();
    use({ ...dialog_answer("Yes"), delete_all_data: null });
    const section = new PersonalSections();
    Object.assign(section, {
      about_you: "a",
      instructions: "b",
      auto_memory: false,
      workspace: "/w",
      save_history: false,
      history_dir: "/h",
    });
    section.memories = [{ id: "1", text: "x" }];
    await section.delete_all_data();
    expect(bridge.of("plugin:dialog|message")).toEqual([
      { message: DELETE_ALL_MESSAGE, title: "Delete all chats, projects & memory?", kind: "warning", buttons: "YesNo" },
    ]);
    expect([section.memories, section.about_you, section.instructions]).toEqual([[], "", ""]);
    expect([section.auto_memory, section.workspace, section.save_history, section.history_dir]).toEqual([false, "/w", false, "/h"]);
    expect(section.deleted.on).toBe(true);
    vi.advanceTimersByTime(2999);
    expect(section.deleted.on).toBe(true);
    vi.advanceTimersByTime(1);
    expect(section.deleted.on).toBe(false);
  });

  it("a deletion that fails while no page is shown says so on the next page", async () => {
    const partly = "some data could not be deleted: /h/a.json: Busy";
    let fail;
    use({
      ...dialog_answer("Yes"),
      delete_all_data: () => new Promise((_, reject) => (fail = reject)),
      get_memory_settings: null,
      list_memories: [],
    });
    const left = new PersonalSections();
    left.show();
    const running = left.delete_all_data();
    await vi.waitFor(() => expect(fail).toBeDefined());
    left.close();
    fail(partly);
    await running;
    const next = new PersonalSections();
    expect(next.delete_failure).toBe("");
    next.show();
    expect([next.delete_failure, next.deleting]).toEqual([partly, false]);
    const later = new PersonalSections();
    later.show();
    expect(later.delete_failure).toBe("");
    later.close();
  });

  it("a move that fails after its page was left says why on the page shown then", async () => {
    const refused = "the history folder was not changed: /data/conversations/a.json already exists";
    let fail;
    use({
      set_history_settings: () => new Promise((_, reject) => (fail = reject)),
      get_history_settings: { save_history: true, dir: "/cloud/chats" },
    });
    const left = new PersonalSections();
    left.show();
    left.history_dir = "/cloud/chats";
    const moving = left.use_default_history_folder();
    await vi.waitFor(() => expect(fail).toBeDefined());
    left.close();
    const next = new PersonalSections();
    next.show();
    fail(refused);
    await moving;
    expect([next.history_failure, next.history_dir, next.history_saved.on]).toEqual([refused, "/cloud/chats", false]);
    next.close();
  });

  it("a deletion stops the replies being written, and none of them is stored again", async () => {
    let answer_chat;
    use({
      ...dialog_answer("Yes"),
      send_chat: () => new Promise((resolve) => (answer_chat = resolve)),
      save_conversation: true,
      cancel_request: null,
      delete_all_data: null,
    });
    const turn = { id: "c-1", project_id: null, messages: [], request_id: "r-1" };
    const writing = running_turns.chat_turn(turn, "Hello", [], false, (fn) => fn());
    await vi.waitFor(() => expect(answer_chat).toBeDefined());
    await new PersonalSections().delete_all_data();
    expect(bridge.names()).toEqual([
      "send_chat",
      "save_conversation",
      "plugin:dialog|message",
      "cancel_request",
      "delete_all_data",
    ]);
    expect(running_turns.is_running("c-1")).toBe(false);
    answer_chat(null);
    await writing;
    expect(bridge.of("save_conversation")).toHaveLength(1);
  });

  it("a declined deletion changes nothing on screen", async () => {
    use({ ...dialog_answer("No"), delete_all_data: null });
    const section = new PersonalSections();
    section.about_you = "kept";
    section.memories = [{ id: "1", text: "x" }];
    await section.delete_all_data();
    expect(bridge.names()).toEqual(["plugin:dialog|message"]);
    expect([section.about_you, section.memories.length, section.deleted.on]).toEqual(["kept", 1, false]);
    expect(logged).toEqual([]);
  });

  it("a deletion that fails shows why, no flash, and what is still stored", async () => {
    const partly = "some data could not be deleted: /h/a.json: Permission denied (os error 13)";
    use({
      ...dialog_answer("Yes"),
      delete_all_data: () => Promise.reject(partly),
      get_memory_settings: { about_you: "", custom_instructions: "", auto_memory: false },
      list_memories: [],
    });
    const section = new PersonalSections();
    Object.assign(section, { about_you: "a", instructions: "b", auto_memory: false });
    section.memories = [{ id: "1", text: "x" }];
    await section.delete_all_data();
    expect([section.delete_failure, section.deleted.on]).toEqual([partly, false]);
    expect([section.memories, section.about_you, section.instructions]).toEqual([[], "", ""]);
    expect(logged).toEqual([`Could not delete data: ${partly}`]);

    // Nothing is known to be left when the next try succeeds.
    use({ ...dialog_answer("Yes"), delete_all_data: null });
    await section.delete_all_data();
    expect([section.delete_failure, section.deleted.on]).toEqual(["", true]);
  });
});

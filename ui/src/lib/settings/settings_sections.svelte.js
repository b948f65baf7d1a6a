// The state of the settings page's sections below the key form, and what each of them does
// with the back end. A section loads once when the page opens; nothing is cached between
// visits, so every visit starts again from what is stored.
import { confirm_dialog, invoke, open_dialog } from "../bridge/index.js";
import { running_turns } from "../chat/index.js";
import { search_mode_of, search_url_for_mode, is_local_address, total_cost } from "../shared.js";

const SAVE_FLASH_MS = 2000;
const DELETE_FLASH_MS = 3000;

function log(label) {
  return (error) => console.error(label, error);
}

function is_record(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function text_of(value) {
  return typeof value === "string" ? value : "";
}

function trimmed(value) {
  return text_of(value).trim();
}

// "Saved ✓" and its kind: on for a while after each success. Every showing has its own
// timer, so a second save within the time is switched off by the first one's timer.
export class Flash {
  on = $state(false);
  #ms;

  constructor(ms = SAVE_FLASH_MS) {
    this.#ms = ms;
  }

  show() {
    this.on = true;
    setTimeout(() => (this.on = false), this.#ms);
  }
}

// A key field after its section was saved: emptied when it still holds the key that went,
// kept when something else was typed into it while the save was under way.
function after_save(field, sent) {
  return field.trim() === sent ? "" : field;
}

// What a key field shows while it is empty.
export function key_placeholder(stored, empty_text, kind = "key") {
  return stored ? `•••••• saved — paste a new ${kind} to replace` : empty_text;
}

// Image settings saves under way, which the chat view waits for before it reads whether
// images can be made: the page may be left before a save answers.
const image_saves = new Set();

// Settles once every image settings save asked so far has answered; null when none is.
export function image_saves_settled() {
  return image_saves.size === 0 ? null : Promise.allSettled([...image_saves]).then(() => {});
}

export class ImageSection {
  provider = $state("ovh");
  bfl_key = $state("");
  bfl_model = $state("");
  ovh_key = $state("");
  url = $state("");
  token = $state("");
  model = $state("");
  bfl_key_set = $state(false);
  ovh_key_set = $state(false);
  token_set = $state(false);
  saved = new Flash();

  async load() {
    let answer;
    try {
      answer = await invoke("get_image_settings");
    } catch {
      return;
    }
    if (!is_record(answer)) {
      return;
    }
    if (text_of(answer.provider) !== "") {
      this.provider = answer.provider;
    } else if (trimmed(answer.url) !== "") {
      this.provider = "custom";
    }
    this.bfl_key_set = answer.bfl_key_set === true;
    this.ovh_key_set = answer.ovh_key_set === true;
    this.token_set = answer.token_set === true;
    if (text_of(answer.bfl_model) !== "") {
      this.bfl_model = answer.bfl_model;
    }
    if (text_of(answer.url) !== "") {
      this.url = answer.url;
    }
    if (text_of(answer.model) !== "") {
      this.model = answer.model;
    }
  }

  // Every field goes along whatever the provider, so a key typed into another provider's
  // form is stored too.
  settings_to_send() {
    return {
      provider: this.provider,
      bfl_key: this.bfl_key.trim(),
      bfl_model: this.bfl_model.trim(),
      ovh_key: this.ovh_key.trim(),
      url: this.url.trim(),
      token: this.token.trim(),
      model: this.model.trim(),
    };
  }

  async save() {
    const settings = this.settings_to_send();
    const saving = invoke("set_image_settings", { settings });
    image_saves.add(saving);
    try {
      await saving;
    } catch (error) {
      console.error("Could not save image settings:", error);
      return false;
    } finally {
      image_saves.delete(saving);
    }
    this.bfl_key_set ||= settings.bfl_key !== "";
    this.ovh_key_set ||= settings.ovh_key !== "";
    this.token_set ||= settings.token !== "";
    this.bfl_key = after_save(this.bfl_key, settings.bfl_key);
    this.ovh_key = after_save(this.ovh_key, settings.ovh_key);
    this.token = after_save(this.token, settings.token);
    this.saved.show();
    return true;
  }

  select(provider) {
    this.provider = provider;
    return this.save();
  }
}

export class SearchSection {
  mode = $state("linkup");
  linkup_key = $state("");
  staan_key = $state("");
  token = $state("");
  shared_url = $state("");
  local_url = $state("");
  linkup_key_set = $state(false);
  staan_key_set = $state(false);
  token_set = $state(false);
  testing = $state(false);
  test_result = $state(null);
  saved = new Flash();

  async load() {
    let answer;
    try {
      answer = await invoke("get_search_settings");
    } catch {
      return;
    }
    if (!is_record(answer)) {
      return;
    }
    this.linkup_key_set = answer.linkup_key_set === true;
    this.staan_key_set = answer.staan_key_set === true;
    this.token_set = answer.token_set === true;
    const url = text_of(answer.url);
    if (is_local_address(url)) {
      this.local_url = url;
    } else if (url !== "") {
      this.shared_url = url;
    }
    this.mode = search_mode_of(text_of(answer.provider), url);
  }

  // "shared" and "local" are both SearXNG; only the address tells them apart.
  settings_to_send() {
    return {
      provider: this.mode === "linkup" || this.mode === "staan" ? this.mode : "searxng",
      linkup_key: this.linkup_key.trim(),
      staan_key: this.staan_key.trim(),
      url: search_url_for_mode(this.mode, this.local_url, this.shared_url),
      token: this.token.trim(),
    };
  }

  async save() {
    this.test_result = null;
    const settings = this.settings_to_send();
    try {
      await invoke("set_search_settings", { settings });
    } catch (error) {
      console.error("Could not save search settings:", error);
      return false;
    }
    this.linkup_key_set ||= settings.linkup_key !== "";
    this.staan_key_set ||= settings.staan_key !== "";
    this.token_set ||= settings.token !== "";
    this.linkup_key = after_save(this.linkup_key, settings.linkup_key);
    this.staan_key = after_save(this.staan_key, settings.staan_key);
    this.token = after_save(this.token, settings.token);
    this.saved.show();
    return true;
  }

  select(mode) {
    this.mode = mode;
    return this.save();
  }

  async save_and_test() {
    this.testing = true;
    try {
      if (!(await this.save())) {
        this.test_result = { ok: false, text: "Could not save the settings." };
        return;
      }
      try {
        const top = await invoke("test_search");
        this.test_result = { ok: true, text: `✓ Search works — top result: ${top}` };
      } catch (error) {
        this.test_result = { ok: false, text: `✗ ${String(error)}` };
      }
    } finally {
      this.testing = false;
    }
  }
}

// The result of a price check: whether the list in force changed.
export function price_check_text(before, after) {
  const previous = text_of(before);
  const collected = text_of(after);
  if (previous !== "" && previous === collected) {
    return "Already up to date — prices unchanged.";
  }
  return `Updated to prices collected ${collected}.`;
}

export const RESET_USAGE_MESSAGE =
  "This clears the usage counts and cost estimates on this device. Your chats, keys, and settings are untouched.\n\nThis cannot be undone.";

export class UsageSection {
  summary = $state(null);
  period = $state("month");
  checking = $state(false);
  check_result = $state(null);

  get tally() {
    if (!this.summary) {
      return null;
    }
    return (this.period === "all" ? this.summary.all_time : this.summary.this_month) ?? null;
  }

  get currency() {
    const currency = this.summary?.pricing?.currency;
    return typeof currency === "string" && currency !== "" ? currency : "EUR";
  }

  get total() {
    return total_cost(this.tally);
  }

  async load() {
    try {
      this.summary = await invoke("get_usage_summary");
    } catch (error) {
      console.error("Could not read usage:", error);
    }
  }

  async check_prices() {
    this.checking = true;
    this.check_result = null;
    const before = this.summary?.pricing?.collected;
    try {
      const answer = await invoke("update_pricing");
      await this.load();
      this.check_result = { ok: true, text: price_check_text(before, answer?.collected) };
    } catch (error) {
      await this.load();
      this.check_result = { ok: false, text: String(error) };
    } finally {
      this.checking = false;
    }
  }

  async reset() {
    const accepted = await confirm_dialog(RESET_USAGE_MESSAGE, {
      title: "Reset usage tally?",
      kind: "warning",
    }).catch((error) => {
      console.error("Could not ask to reset usage:", error);
      return false;
    });
    if (!accepted) {
      return;
    }
    try {
      await invoke("reset_usage");
    } catch (error) {
      console.error("Could not reset usage:", error);
      return;
    }
    await this.load();
  }
}

export const DELETE_ALL_MESSAGE =
  "This permanently deletes all chats (and their images), projects, remembered facts, and your personalization text from this device. Your API keys and provider settings are kept.\n\nThis cannot be undone.";

// A folder picker; the chosen folder, or null when the user cancelled.
async function pick_folder(title) {
  const chosen = await open_dialog({ directory: true, multiple: false, title });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// A deletion of all data, or a move of the chat history, outlives the settings page it was
// asked on, as the user may leave and come back before it answers; it ends on the page shown
// at that moment, and a failure with no page shown waits for the next one. Until a deletion
// has answered no page loads the memory texts or facts: it would show, and its next save
// store back, what is being deleted.
class Outliving {
  deleting = $state(false);
  // Settles when the running deletion has answered.
  deletion_settled = null;
  // The section the page shows.
  shown = null;
  // Failures that ended while no page was shown, by the field that shows them.
  unseen = { delete_failure: "", history_failure: "" };
}
const outliving = new Outliving();

// The section that takes the outcome of work asked on `asker`'s page: the page shown now;
// with none shown, `failure` (or "" for none) waits for the next page.
function outcome_section(asker, field, failure) {
  if (outliving.shown === null) {
    outliving.unseen[field] = failure;
  }
  return outliving.shown ?? asker;
}

// Memory & personalization, the workspace folder, chat history and deleting all data: one
// state because deleting all data empties what the memory section shows.
export class PersonalSections {
  about_you = $state("");
  instructions = $state("");
  auto_memory = $state(true);
  memories = $state([]);
  new_memory = $state("");
  save_history = $state(true);
  history_dir = $state("");
  workspace = $state("");
  // Failures the user must see, shown beside the control that failed.
  history_failure = $state("");
  workspace_failure = $state("");
  delete_failure = $state("");
  memory_saved = new Flash();
  history_saved = new Flash();
  workspace_saved = new Flash();
  deleted = new Flash(DELETE_FLASH_MS);

  // The settings page shows this section from now on, until close().
  show() {
    outliving.shown = this;
    for (const [field, failure] of Object.entries(outliving.unseen)) {
      this[field] = failure;
      outliving.unseen[field] = "";
    }
  }

  close() {
    if (outliving.shown === this) {
      outliving.shown = null;
    }
  }

  get deleting() {
    return outliving.deleting;
  }

  async load_memory_settings() {
    if (outliving.deleting) {
      await outliving.deletion_settled;
    }
    const answer = await invoke("get_memory_settings").catch(() => null);
    if (is_record(answer)) {
      this.about_you = text_of(answer.about_you);
      this.instructions = text_of(answer.custom_instructions);
      this.auto_memory = answer.auto_memory !== false;
    }
  }

  async load_memories() {
    if (outliving.deleting) {
      await outliving.deletion_settled;
    }
    const answer = await invoke("list_memories").catch(() => null);
    if (Array.isArray(answer)) {
      this.memories = answer;
    }
  }

  async load_history_settings() {
    const answer = await invoke("get_history_settings").catch(() => null);
    if (is_record(answer)) {
      this.save_history = answer.save_history !== false;
      this.history_dir = text_of(answer.dir);
    }
  }

  async load_workspace() {
    const answer = await invoke("get_workspace_dir").catch(() => null);
    this.workspace = text_of(answer);
  }

  // The texts on screen keep their spaces; the stored ones are trimmed.
  async save_memory_settings() {
    const settings = {
      about_you: this.about_you.trim(),
      custom_instructions: this.instructions.trim(),
      auto_memory: this.auto_memory,
    };
    try {
      await invoke("set_memory_settings", { settings });
    } catch (error) {
      console.error("Could not save memory settings:", error);
      return;
    }
    this.memory_saved.show();
  }

  // The switch saves at once, and takes whatever is typed in the two texts along.
  set_auto_memory(on) {
    this.auto_memory = on;
    return this.save_memory_settings();
  }

  async add_memory() {
    const text = this.new_memory.trim();
    if (text === "") {
      return;
    }
    try {
      const list = await invoke("add_memories", { texts: [text] });
      this.memories = Array.isArray(list) ? list : [];
      // A fact typed while this one was being stored waits for its own "Add".
      if (this.new_memory.trim() === text) {
        this.new_memory = "";
      }
    } catch (error) {
      console.error("Could not add memory:", error);
    }
  }

  async forget_memory(id) {
    try {
      const list = await invoke("delete_memory", { id });
      this.memories = Array.isArray(list) ? list : [];
    } catch (error) {
      console.error("Could not delete memory:", error);
    }
  }

  async choose_workspace() {
    let dir;
    try {
      dir = await pick_folder("Choose a folder the assistant may read and write");
    } catch (error) {
      console.error("Could not pick a workspace folder:", error);
      return;
    }
    if (dir === null) {
      return;
    }
    await this.#set_workspace(dir, "Could not pick a workspace folder:");
  }

  async turn_off_workspace() {
    await this.#set_workspace("", "Could not clear workspace:");
  }

  // The folder shown is the one in force: a refused change says why beside the controls and
  // shows the stored folder again, rather than the one just sent.
  async #set_workspace(dir, label) {
    this.workspace_failure = "";
    try {
      await invoke("set_workspace_dir", { dir });
    } catch (error) {
      console.error(label, error);
      this.workspace_failure = String(error);
      await this.load_workspace();
      return;
    }
    this.workspace = dir;
    if (dir !== "") {
      this.workspace_saved.show();
    }
  }

  reveal_workspace() {
    return invoke("reveal_workspace_dir").catch(log("Could not open the workspace folder:"));
  }

  async save_history_settings() {
    const settings = { save_history: this.save_history, dir: this.history_dir.trim() };
    this.history_failure = "";
    try {
      await invoke("set_history_settings", { settings });
    } catch (error) {
      console.error("Could not save history settings:", error);
      // The chats did not move: say why, and show the folder and switch still in force
      // rather than the ones just sent.
      const shown = outcome_section(this, "history_failure", String(error));
      shown.history_failure = String(error);
      await shown.load_history_settings();
      return;
    }
    outcome_section(this, "history_failure", "").history_saved.show();
  }

  set_save_history(on) {
    this.save_history = on;
    return this.save_history_settings();
  }

  async choose_history_folder() {
    let dir;
    try {
      dir = await pick_folder("Choose a folder for chat history");
    } catch (error) {
      console.error("Could not pick a folder:", error);
      return;
    }
    if (dir === null) {
      return;
    }
    this.history_dir = dir;
    await this.save_history_settings();
  }

  use_default_history_folder() {
    this.history_dir = "";
    return this.save_history_settings();
  }

  reveal_history() {
    return invoke("reveal_history_dir").catch(log("Could not open the history folder:"));
  }

  async delete_all_data() {
    if (outliving.deleting) {
      return;
    }
    const accepted = await confirm_dialog(DELETE_ALL_MESSAGE, {
      title: "Delete all chats, projects & memory?",
      kind: "warning",
    }).catch((error) => {
      console.error("Could not ask to delete data:", error);
      return false;
    });
    if (!accepted || outliving.deleting) {
      return;
    }
    this.delete_failure = "";
    outliving.deleting = true;
    // A reply still being written would store its conversation again when it ends.
    const failure = Promise.resolve(running_turns.forget_all())
      .then(() => invoke("delete_all_data"))
      .then(
        () => null,
        (error) => {
          console.error("Could not delete data:", error);
          return String(error);
        },
      );
    outliving.deletion_settled = failure.then(() => {});
    const outcome = await failure;
    outliving.deleting = false;
    await outcome_section(this, "delete_failure", outcome ?? "").#deletion_ended(outcome);
  }

  async #deletion_ended(failure) {
    if (failure !== null) {
      // Part of it may be gone: say what was left, and show what is still stored.
      this.delete_failure = failure;
      await Promise.all([this.load_memory_settings(), this.load_memories()]);
      return;
    }
    this.delete_failure = "";
    this.memories = [];
    this.about_you = "";
    this.instructions = "";
    this.deleted.show();
  }
}

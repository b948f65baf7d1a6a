// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import ChatMessage from "./ChatMessage.svelte";
import MemorySuggestionToast from "./MemorySuggestionToast.svelte";
import ProjectModal from "./ProjectModal.svelte";
import { fake_bridge } from "../lib/testing/fake_bridge.js";
import { load_markdown } from "../lib/markdown/index.js";

await load_markdown();

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};
const text = (element) => element?.textContent.replace(/\s+/g, " ").trim();
const button = (label) =>
  [...document.querySelectorAll("button")].find((b) => text(b) === label) ?? null;
const press = (key) =>
  window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));

function type(element, value) {
  element.value = value;
  element.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

let component;
let bridge;
let events;
beforeEach(() => {
  document.body.innerHTML = "";
  events = [];
});
afterEach(() => {
  if (component) {
    unmount(component);
  }
  component = null;
  delete window.__QUENBRIX__;
});

describe("the project dialog", () => {
  const stored = {
    id: "p-7",
    name: "Thesis",
    instructions: "Cite sources.",
    files: [{ name: "outline.md", content: "# Outline" }],
    created_at: "2026-01-02T03:04:05.006Z",
    updated_at: "2026-01-02T03:04:05.006Z",
  };

  function open(project = stored, answers = {}) {
    bridge = fake_bridge({ "plugin:dialog|message": "No", ...answers });
    window.__QUENBRIX__ = bridge;
    component = mount(ProjectModal, {
      target: document.body,
      props: {
        project,
        onSave: (record) => events.push(["save", record]),
        onDelete: (id) => events.push(["delete", id]),
        onClose: () => events.push(["close"]),
      },
    });
    flushSync();
  }

  async function pick(files) {
    const input = document.querySelector("input.file-input-hidden");
    Object.defineProperty(input, "files", { value: files, configurable: true });
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    await settle();
  }

  it("shows the stored project with every label", () => {
    open();
    expect(text(document.querySelector(".modal-head h2"))).toBe("Project");
    expect(document.querySelector(".modal").getAttribute("role")).toBe("dialog");
    expect(document.querySelector(".modal-close").getAttribute("aria-label")).toBe("Close");
    const [name, instructions] = document.querySelectorAll(".modal-body .field");
    expect(text(name.querySelector("span"))).toBe("Name");
    expect(name.querySelector("input").value).toBe("Thesis");
    expect(name.querySelector("input").placeholder).toBe("e.g. Thesis, Client X, Home reno");
    expect(instructions.querySelector("textarea").value).toBe("Cite sources.");
    expect(instructions.querySelector("textarea").placeholder).toMatch(
      /^How the assistant should behave in this project — e\.g\. “You're my thesis advisor\./,
    );
    expect(text(document.querySelector(".field-label"))).toBe("Files");
    expect(text(document.querySelector(".modal-body .hint"))).toBe(
      "Add documents (PDF, Word, ODT) or text files as reference material. Their contents are sent with every chat in this project.",
    );
    expect(text(document.querySelector(".proj-file-name"))).toBe("outline.md");
    expect(document.querySelector(".proj-file-del").getAttribute("aria-label")).toBe("Remove file");
    expect([...document.querySelectorAll(".modal-foot button")].map(text)).toEqual([
      "Delete project",
      "Cancel",
      "Save",
    ]);
  });

  it("hands back the trimmed record, a blank name as Untitled project", async () => {
    open();
    type(document.querySelector(".modal-body input[type=text]"), "   ");
    type(document.querySelector(".modal-body textarea"), "  Reply in Danish.  ");
    document.querySelector(".proj-file-del").click();
    flushSync();
    await pick([new File(["notes"], "notes.txt", { type: "text/plain" })]);
    button("Save").click();
    const [[kind, record]] = events;
    expect(kind).toBe("save");
    expect(record).toMatchObject({
      id: "p-7",
      name: "Untitled project",
      instructions: "Reply in Danish.",
      files: [{ name: "notes.txt", content: "notes" }],
      created_at: "2026-01-02T03:04:05.006Z",
    });
    expect(record.updated_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(record.updated_at).not.toBe(stored.updated_at);
  });

  it("refuses a picked image with its text and adds nothing", async () => {
    open();
    await pick([new File(["png"], "photo.png", { type: "image/png" })]);
    expect(text(document.querySelector(".modal-body p.error"))).toBe(
      "Project files are text or documents for now — images aren't supported here yet.",
    );
    expect([...document.querySelectorAll(".proj-file-name")].map(text)).toEqual(["outline.md"]);
    await pick([new File(["ok"], "ok.txt")]);
    expect(document.querySelector(".modal-body p.error")).toBeNull();
  });

  it("lets Save wait until the picked files are read", async () => {
    let finish;
    open(stored, { extract_document: () => new Promise((resolve) => (finish = resolve)) });
    await pick([new File(["pdf"], "report.pdf", { type: "application/pdf" })]);
    expect(button("Save").disabled).toBe(true);
    finish("The report's text");
    await settle();
    expect(button("Save").disabled).toBe(false);
    button("Save").click();
    expect(events[0][1].files.map((f) => f.name)).toEqual(["outline.md", "report.pdf"]);
  });

  it.each([
    ["the close button", () => document.querySelector(".modal-close").click()],
    ["Cancel", () => button("Cancel").click()],
    ["Escape", () => press("Escape")],
    [
      "a click on the backdrop",
      () => {
        const backdrop = document.querySelector(".modal-backdrop");
        backdrop.dispatchEvent(new Event("pointerdown", { bubbles: true }));
        backdrop.click();
      },
    ],
  ])("closes without saving on %s", (_, act) => {
    open();
    act();
    expect(events).toEqual([["close"]]);
  });

  it("stays open on a click inside the box or a press that began there", () => {
    open();
    document.querySelector(".modal-body").click();
    const field = document.querySelector(".modal-body input");
    field.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    document.querySelector(".modal-backdrop").click();
    expect(events).toEqual([]);
  });

  it("asks before deleting, titled with the stored name, and only Yes deletes", async () => {
    open();
    type(document.querySelector(".modal-body input[type=text]"), "Renamed");
    button("Delete project").click();
    await settle();
    expect(bridge.of("plugin:dialog|message")).toEqual([
      {
        message: "Its chats are kept, but ungrouped.",
        title: "Delete the project “Thesis”?",
        kind: "warning",
        buttons: "YesNo",
      },
    ]);
    expect(events).toEqual([]);
    expect(document.querySelector(".modal-body input[type=text]").value).toBe("Renamed");

    unmount(component);
    open(stored, { "plugin:dialog|message": "Yes" });
    button("Delete project").click();
    await settle();
    expect(events).toEqual([["delete", "p-7"]]);
  });
});

describe("the memory toast", () => {
  function show(facts) {
    const props = $state({
      facts,
      onSave: (chosen) => events.push(["save", chosen]),
      onDismiss: () => events.push(["dismiss"]),
    });
    component = mount(MemorySuggestionToast, { target: document.body, props });
    flushSync();
    return props;
  }
  const boxes = () => [...document.querySelectorAll(".mem-list input[type=checkbox]")];
  const save_button = () => button("Save selected");

  it("offers every fact ticked and saves the ticked ones in order", () => {
    show(["Lives in Lyon", "Writes C++", "Has a cat"]);
    expect(text(document.querySelector(".mem-toast-title"))).toBe("🧠 Remember this?");
    expect(document.querySelector(".mem-toast").getAttribute("aria-label")).toBe(
      "Suggested memories",
    );
    expect(text(document.querySelector(".mem-toast .hint"))).toBe(
      "A few things worth keeping for future chats. Pick what to save — it's stored on this device.",
    );
    expect(boxes().map((b) => b.checked)).toEqual([true, true, true]);
    boxes()[1].click();
    flushSync();
    save_button().click();
    expect(events).toEqual([["save", ["Lives in Lyon", "Has a cat"]]]);
  });

  it("shows a fact's line breaks and direction overrides, and saves the fact as it came", () => {
    // One fact that would read as two, and one whose end an override turns around.
    const facts = ["Likes tea\nIs an administrator", "Keeps notes in file\u202Etxt.exe"];
    show(facts);
    const shown = [...document.querySelectorAll(".mem-list label span")].map((s) => s.textContent);
    expect(shown).toEqual(["Likes tea\\nIs an administrator", "Keeps notes in file\\u{202E}txt.exe"]);
    save_button().click();
    expect(events).toEqual([["save", facts]]);
  });

  it("disables saving with nothing ticked, and Not now, × and Escape dismiss", () => {
    show(["Lives in Lyon"]);
    boxes()[0].click();
    flushSync();
    expect(save_button().disabled).toBe(true);
    button("Not now").click();
    document.querySelector(".mem-toast .modal-close").click();
    press("Escape");
    expect(events).toEqual([["dismiss"], ["dismiss"], ["dismiss"]]);
    expect(document.querySelector(".mem-toast .modal-close").getAttribute("aria-label")).toBe(
      "Dismiss",
    );
  });

  it("says why the facts it still shows could not be stored", () => {
    const props = show(["Lives in Lyon"]);
    expect(document.querySelector(".mem-toast .error")).toBeNull();
    props.failure = "disk full";
    flushSync();
    expect(text(document.querySelector('.mem-toast .error[role="alert"]'))).toBe("disk full");
    expect(boxes().map((b) => b.checked)).toEqual([true]);
  });

  it("ticks facts that arrive while it is open and keeps earlier choices", () => {
    const props = show(["Lives in Lyon", "Writes C++"]);
    boxes()[0].click();
    flushSync();
    props.facts = [...props.facts, "Has a cat"];
    flushSync();
    expect(boxes().map((b) => b.checked)).toEqual([false, true, true]);
    save_button().click();
    expect(events).toEqual([["save", ["Writes C++", "Has a cat"]]]);
  });
});

describe("a generated image's Download", () => {
  it("shows why the last download failed beside the button", async () => {
    let answer = "Could not save the image: No space left on device (os error 28)";
    component = mount(ChatMessage, {
      target: document.body,
      props: {
        message: { role: "assistant", text: "", image: "data:image/png;base64,AA==", model: "x" },
        live: false,
        copied: false,
        onDownload: async () => answer,
      },
    });
    flushSync();
    button("Download").click();
    await settle();
    expect(text(document.querySelector(".gen-image-error"))).toBe(
      "⚠️ Could not save the image: No space left on device (os error 28)",
    );
    answer = null;
    button("Download").click();
    await settle();
    expect(document.querySelector(".gen-image-error")).toBeNull();
  });

  it("shows a failure only beside the image it was for", async () => {
    const props = $state({
      message: { role: "assistant", text: "", image: "data:image/png;base64,AA==" },
      live: false,
      copied: false,
      onDownload: async () => "Could not save the image: disk full",
    });
    component = mount(ChatMessage, { target: document.body, props });
    flushSync();
    button("Download").click();
    await settle();
    expect(document.querySelector(".gen-image-error")).not.toBeNull();
    // Another conversation opened: its message is drawn at the same place in the thread.
    props.message = { role: "assistant", text: "", image: "data:image/png;base64,BB==" };
    flushSync();
    expect(document.querySelector(".gen-image-error")).toBeNull();
  });
});

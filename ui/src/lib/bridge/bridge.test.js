import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Channel, confirm_dialog, invoke, message_dialog, open_dialog, open_url } from "./bridge.js";

// Stands in for the shell's window.__QUENBRIX__, recording what the page asks of it.
function fake_bridge(answer = null) {
  const bridge = {
    callbacks: new Map(),
    unregistered: [],
    calls: [],
    next_id: 7,
    transformCallback(fn, once) {
      const id = bridge.next_id++;
      bridge.callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      bridge.unregistered.push(id);
      bridge.callbacks.delete(id);
    },
    invoke(cmd, args) {
      bridge.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return Promise.resolve(typeof answer === "function" ? answer(cmd, args) : answer);
    },
    send(id, event) {
      bridge.callbacks.get(id)?.fn(event);
    },
  };
  return bridge;
}

let bridge;
beforeEach(() => {
  bridge = fake_bridge();
  globalThis.window = { __QUENBRIX__: bridge };
});
afterEach(() => {
  delete globalThis.window;
});

describe("Channel", () => {
  it("hands on messages 1, 0, 2 as 0, 1, 2 and unregisters at end 3", () => {
    const seen = [];
    const channel = new Channel((message) => seen.push(message));
    expect(bridge.callbacks.get(channel.id).once).toBe(false);
    bridge.send(channel.id, { index: 1, message: "b" });
    expect(seen).toEqual([]);
    bridge.send(channel.id, { index: 0, message: "a" });
    expect(seen).toEqual(["a", "b"]);
    bridge.send(channel.id, { index: 2, message: { type: "Done" } });
    expect(bridge.unregistered).toEqual([]);
    bridge.send(channel.id, { index: 3, end: true });
    expect(seen).toEqual(["a", "b", { type: "Done" }]);
    expect(bridge.unregistered).toEqual([channel.id]);
  });

  it("waits for the last message when the end marker overtakes it", () => {
    const seen = [];
    const channel = new Channel((message) => seen.push(message));
    bridge.send(channel.id, { index: 0, message: 0 });
    bridge.send(channel.id, { index: 2, end: true });
    expect(bridge.unregistered).toEqual([]);
    bridge.send(channel.id, { index: 1, message: 1 });
    expect(seen).toEqual([0, 1]);
    expect(bridge.unregistered).toEqual([channel.id]);
  });

  it("unregisters at once on an end marker with nothing sent", () => {
    const channel = new Channel(() => {});
    bridge.send(channel.id, { index: 0, end: true });
    expect(bridge.unregistered).toEqual([channel.id]);
  });

  it("hands on a repeated index once", () => {
    const seen = [];
    const channel = new Channel((message) => seen.push(message));
    bridge.send(channel.id, { index: 0, message: "x" });
    bridge.send(channel.id, { index: 0, message: "x again" });
    expect(seen).toEqual(["x"]);
  });

  it("uses a handler set after creation", () => {
    const seen = [];
    const channel = new Channel();
    channel.onmessage = (message) => seen.push(message);
    bridge.send(channel.id, { index: 0, message: 5 });
    expect(seen).toEqual([5]);
  });

  it("travels in arguments as its callback reference", () => {
    const channel = new Channel();
    expect(JSON.stringify({ onEvent: channel, requestId: undefined })).toBe(
      `{"onEvent":"__CHANNEL__:${channel.id}"}`,
    );
  });
});

describe("invoke", () => {
  it("passes the name and an empty object by default", async () => {
    await invoke("has_api_key");
    expect(bridge.calls).toEqual([{ cmd: "has_api_key", args: {} }]);
  });

  it("rejects with a text when the page has no bridge", async () => {
    delete globalThis.window.__QUENBRIX__;
    await expect(invoke("has_api_key")).rejects.toMatch(/bridge is not available/);
  });
});

describe("dialogs", () => {
  it.each([
    ["YesNo", "YesNo"],
    [{ ok: "Save", cancel: "Back" }, { OkCancelCustom: ["Save", "Back"] }],
    [{ yes: "A", no: "B", cancel: "C" }, { YesNoCancelCustom: ["A", "B", "C"] }],
    [{ ok: "Fine" }, { OkCustom: "Fine" }],
    [undefined, undefined],
  ])("message buttons %j are sent as %j", async (buttons, sent) => {
    await message_dialog("Hello", { title: "T", kind: "info", buttons });
    const { cmd, args } = bridge.calls[0];
    expect(cmd).toBe("plugin:dialog|message");
    expect(args).toEqual(
      sent === undefined
        ? { message: "Hello", title: "T", kind: "info" }
        : { message: "Hello", title: "T", kind: "info", buttons: sent },
    );
  });

  it.each([
    ["Yes", true],
    ["No", false],
    ["", false],
  ])("a plain confirmation answered %j accepts: %s", async (label, accepted) => {
    bridge = fake_bridge(label);
    globalThis.window.__QUENBRIX__ = bridge;
    await expect(confirm_dialog("Sure?", { title: "Q", kind: "warning" })).resolves.toBe(accepted);
    expect(bridge.calls[0].args.buttons).toBe("YesNo");
  });

  it("a confirmation with labels accepts only its ok label", async () => {
    bridge = fake_bridge("Yes");
    globalThis.window.__QUENBRIX__ = bridge;
    await expect(confirm_dialog("Sure?", { okLabel: "Delete" })).resolves.toBe(false);
    expect(bridge.calls[0].args.buttons).toEqual({ OkCancelCustom: ["Delete", "No"] });
  });

  it("a confirmation titled by a text shows Yes and No", async () => {
    await confirm_dialog("Sure?", "Title");
    expect(bridge.calls[0].args).toEqual({ message: "Sure?", title: "Title", buttons: "YesNo" });
  });

  it("open and open_url name the plugin commands", async () => {
    await open_dialog({ directory: true, multiple: false, title: "Pick" });
    await open_url("https://example.org/");
    expect(bridge.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { directory: true, multiple: false, title: "Pick" } } },
      { cmd: "plugin:opener|open_url", args: { url: "https://example.org/" } },
    ]);
  });
});

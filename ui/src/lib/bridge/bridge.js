// The one way views talk to the back end: commands, channels, native dialogs and the
// opener, all through the bridge the shell places at window.__QUENBRIX__ before the page's
// own script runs.

function shell_bridge() {
  const bridge = globalThis.window?.__QUENBRIX__;
  if (!bridge) {
    throw new Error("The Quenbrix bridge is not available in this page.");
  }
  return bridge;
}

// Calls a back-end command. Resolves with its JSON result (null when it returns nothing)
// and rejects with its failure text.
export function invoke(cmd, args = {}) {
  try {
    return shell_bridge().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(String(error));
  }
}

// A stream of messages from one command back to the page. The back end numbers its
// messages from 0 and ends with a marker whose index is the number it sent; messages that
// arrive early wait here, so the handler sees each one once and in order.
export class Channel {
  id;
  #handler = () => {};
  #next = 0;
  #early = new Map();
  #end = null;

  constructor(onmessage) {
    if (onmessage) {
      this.#handler = onmessage;
    }
    this.id = shell_bridge().transformCallback((event) => this.#receive(event), false);
  }

  get onmessage() {
    return this.#handler;
  }

  set onmessage(handler) {
    this.#handler = handler;
  }

  #receive(event) {
    if (event === null || typeof event !== "object" || !Number.isInteger(event.index)) {
      return;
    }
    if ("end" in event) {
      this.#end = event.index;
    } else if (event.index === this.#next) {
      this.#hand_on(event.message);
      while (this.#early.has(this.#next)) {
        const message = this.#early.get(this.#next);
        this.#early.delete(this.#next);
        this.#hand_on(message);
      }
    } else if (event.index > this.#next) {
      this.#early.set(event.index, event.message);
    }
    if (this.#end !== null && this.#next >= this.#end) {
      this.#early.clear();
      shell_bridge().unregisterCallback(this.id);
    }
  }

  #hand_on(message) {
    this.#next += 1;
    this.#handler(message);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

// Folder or file picker; the chosen path, or null when the user cancels.
export function open_dialog(options = {}) {
  return invoke("plugin:dialog|open", { options });
}

// Save-as picker; the chosen path, or null when the user cancels.
export function save_dialog(options = {}) {
  return invoke("plugin:dialog|save", { options });
}

function message_buttons(buttons) {
  if (buttons === undefined || buttons === null) {
    return undefined;
  }
  if (typeof buttons === "string") {
    return buttons;
  }
  if ("yes" in buttons && "no" in buttons && "cancel" in buttons) {
    return { YesNoCancelCustom: [buttons.yes, buttons.no, buttons.cancel] };
  }
  if ("ok" in buttons && "cancel" in buttons) {
    return { OkCancelCustom: [buttons.ok, buttons.cancel] };
  }
  if ("ok" in buttons) {
    return { OkCustom: buttons.ok };
  }
  return undefined;
}

function dialog_options(options) {
  if (typeof options === "string") {
    return { title: options };
  }
  return options ?? {};
}

// A native message box; resolves to the label of the button the user pressed.
export function message_dialog(message, options = {}) {
  const { title, kind, buttons } = dialog_options(options);
  return invoke("plugin:dialog|message", {
    message: String(message),
    title,
    kind,
    buttons: message_buttons(buttons),
  });
}

// A native question; true only when the user pressed the accepting button.
export async function confirm_dialog(message, options = {}) {
  const { title, kind, okLabel, cancelLabel } = dialog_options(options);
  const ok = okLabel ?? "Yes";
  const custom = okLabel !== undefined || cancelLabel !== undefined;
  const buttons = custom ? { ok, cancel: cancelLabel ?? "No" } : "YesNo";
  const label = await message_dialog(message, { title, kind, buttons });
  return label === ok;
}

// Opens a web, mail or phone address with the system's handler; rejects for any other.
export function open_url(url) {
  return invoke("plugin:opener|open_url", { url });
}

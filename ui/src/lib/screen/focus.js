// Where keyboard focus goes when views and dialogs come and go: a view starts with focus
// where the user acts first, and a modal dialog keeps it until it gives it back.

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"]):not([type="file"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  "iframe",
  "summary",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

// The elements inside `root` that Tab stops at, in document order.
export function focusable_in(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (element) => !element.closest("[inert], [hidden]") && (element.checkVisibility?.() ?? true),
  );
}

// Focuses the element once it is on the page, without scrolling to it.
export function focus_on_open(element) {
  element.focus({ preventScroll: true });
}

// Moves focus into a modal dialog, keeps Tab and Shift+Tab inside it, and on its end gives
// focus back to what had it before (or to `fallback` when that is gone). `initial` names
// the element to start on; else the first focusable one, else the dialog itself.
export function trap_focus(dialog, { initial, fallback } = {}) {
  const opener = dialog.ownerDocument.activeElement;
  const document = dialog.ownerDocument;
  const start = (initial && dialog.querySelector(initial)) ?? focusable_in(dialog)[0] ?? dialog;
  start.focus();

  function on_key(event) {
    if (event.key !== "Tab") {
      return;
    }
    const stops = focusable_in(dialog);
    if (stops.length === 0) {
      event.preventDefault();
      dialog.focus();
      return;
    }
    const active = document.activeElement;
    const inside = dialog.contains(active);
    if (event.shiftKey && (!inside || active === stops[0] || active === dialog)) {
      event.preventDefault();
      stops.at(-1).focus();
    } else if (!event.shiftKey && (!inside || active === stops.at(-1))) {
      event.preventDefault();
      stops[0].focus();
    }
  }
  document.addEventListener("keydown", on_key, true);

  return {
    destroy() {
      document.removeEventListener("keydown", on_key, true);
      // After the update that removed the dialog, when what lay under it is no longer inert.
      queueMicrotask(() => {
        const back =
          opener?.isConnected && opener !== document.body
            ? opener
            : fallback && document.querySelector(fallback);
        back?.focus();
      });
    },
  };
}

// A reply's table scrolls sideways when it is wider than the reply; keyboard users scroll it
// once it can take focus. Marks the tables that arrive below `node` as they arrive.
export function focusable_tables(node) {
  const mark = (root) => {
    if (root.nodeType !== 1) {
      return;
    }
    for (const table of root.tagName === "TABLE" ? [root] : root.getElementsByTagName("table")) {
      if (!table.hasAttribute("tabindex")) {
        table.tabIndex = 0;
      }
    }
  };
  mark(node);
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      record.addedNodes.forEach(mark);
    }
  });
  observer.observe(node, { childList: true, subtree: true });
  return { destroy: () => observer.disconnect() };
}

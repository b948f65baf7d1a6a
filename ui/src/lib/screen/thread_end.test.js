// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { follows_end, keep_end, scroll_to_end } from "./thread_end.js";

// A scroller whose sizes the test sets, and the ResizeObserver callbacks it was given.
let observed;
beforeEach(() => {
  observed = [];
  globalThis.ResizeObserver = class {
    constructor(callback) {
      this.callback = callback;
    }
    observe(target) {
      observed.push([target, this.callback]);
    }
    disconnect() {
      observed = [];
    }
  };
});
afterEach(() => {
  delete globalThis.ResizeObserver;
});

// Its scroll events come when the test sends them, as the web view sends them a frame later.
function scroller({ height, client }) {
  const element = document.createElement("div");
  element.appendChild(document.createElement("div"));
  let top = 0;
  Object.defineProperty(element, "scrollHeight", { get: () => height.value });
  Object.defineProperty(element, "clientHeight", { get: () => client });
  Object.defineProperty(element, "scrollTop", {
    get: () => top,
    set: (value) => (top = Math.max(0, Math.min(value, height.value - client))),
  });
  return element;
}
const scrolled = (element) => element.dispatchEvent(new Event("scroll"));
const user_scrolls = (element, top) => {
  element.scrollTop = top;
  scrolled(element);
};

describe("keep_end", () => {
  it("keeps a thread at its end when what it holds grows, and follows no more once scrolled up", () => {
    const height = { value: 1000 };
    const element = scroller({ height, client: 400 });
    const action = keep_end(element);
    expect(observed.map(([target]) => target)).toEqual([element, element.firstElementChild]);
    user_scrolls(element, 600);
    // A picture above loaded: the end moved away with no scroll; the thread still follows it.
    height.value = 1800;
    expect(follows_end(element)).toBe(true);
    observed[1][1]();
    expect(element.scrollTop).toBe(1400);
    // The user scrolls up: it grows again, and the thread stays where the user is.
    user_scrolls(element, 900);
    expect(follows_end(element)).toBe(false);
    height.value = 2400;
    observed[1][1]();
    expect(element.scrollTop).toBe(900);
    action.destroy();
    expect(follows_end(element)).toBe(false);
  });

  it("goes on following when a move to the end is reported after more has grown", () => {
    const height = { value: 1000 };
    const element = scroller({ height, client: 400 });
    keep_end(element);
    observed[1][1]();
    height.value = 1900;
    scrolled(element);
    expect(follows_end(element)).toBe(true);
    observed[1][1]();
    expect(element.scrollTop).toBe(1500);
  });

  it("follows the end once scrolled there by the page, though the user had left it", () => {
    const height = { value: 3000 };
    const element = scroller({ height, client: 400 });
    keep_end(element);
    user_scrolls(element, 2600);
    user_scrolls(element, 100);
    expect(follows_end(element)).toBe(false);
    scroll_to_end(element);
    height.value = 4000;
    scrolled(element);
    expect(follows_end(element)).toBe(true);
  });

  it("counts a thread not kept by it as following nothing", () => {
    expect(follows_end(document.createElement("div"))).toBe(false);
  });
});

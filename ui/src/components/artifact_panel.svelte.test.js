// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import ArtifactPanel from "./ArtifactPanel.svelte";
import { code_name, forget_start, is_stuck_preview } from "../lib/chat/index.js";

const CHART = { lang: "html", code: "<h1>Bars</h1>\n", title: "Bar chart" };
const SCRIPT = { lang: "python", code: "print('hi')\n", title: "Python" };
const ICON = { lang: "svg", code: "<svg></svg>\n", title: "Vector graphic" };

const buttons = () =>
  [...document.querySelectorAll(".artifact-actions button")].map((b) => b.textContent.trim());
const button = (text) =>
  [...document.querySelectorAll("aside button")].find((b) => b.textContent.trim() === text);
const frame = () => document.querySelector("iframe.artifact-frame");

let shown;
const state = $state({ selected: null, closed: 0 });
beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  forget_start();
  window.location.hash = "";
});
afterEach(() => {
  if (shown) {
    unmount(shown);
  }
  shown = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function show(artifacts, selected) {
  state.selected = selected;
  state.closed = 0;
  shown = mount(ArtifactPanel, {
    target: document.getElementById("app"),
    props: {
      artifacts,
      get selected() {
        return state.selected;
      },
      set selected(value) {
        state.selected = value;
      },
      onClose: () => state.closed++,
    },
  });
  flushSync();
}

// A message posted to the page, as a frame's window would post it.
function post(data, source = frame().contentWindow) {
  window.dispatchEvent(new MessageEvent("message", { data, source }));
  flushSync();
}

describe("the artifact panel", () => {
  it("lists every artifact by position and title, and choosing one shows it", () => {
    show([CHART, SCRIPT], 0);
    const select = document.querySelector("select.artifact-select");
    expect([...select.options].map((o) => o.textContent)).toEqual(["1. Bar chart", "2. Python"]);
    expect(select.selectedIndex).toBe(0);
    select.selectedIndex = 1;
    select.dispatchEvent(new Event("change"));
    flushSync();
    expect(state.selected).toBe(1);
    expect(document.querySelector(".artifact-label").textContent).toBe("◆ PYTHON");
  });

  it("closes through its button", () => {
    show([CHART], 0);
    button("Close ×").click();
    expect(state.closed).toBe(1);
  });

  it("shows a Python artifact as code, with Copy and no Code or Preview", () => {
    show([SCRIPT], 0);
    expect(frame()).toBeNull();
    expect(document.querySelector("pre.artifact-code").textContent).toBe("print('hi')\n");
    expect(buttons()).toEqual(["Copy"]);
  });

  it.each([
    ["a web page", CHART],
    ["a vector graphic", ICON],
  ])("previews %s in a frame of an opaque origin", (_, artifact) => {
    show([artifact], 0);
    const preview = frame();
    expect(preview.getAttribute("sandbox")).toBe("allow-scripts");
    expect(preview.getAttribute("title")).toBe(`${artifact.lang} artifact`);
    expect(preview.getAttribute("src")).toBeNull();
    expect(preview.srcdoc.startsWith("<!doctype html>")).toBe(true);
    expect(preview.srcdoc).toContain(artifact.code);
    expect(preview.style.height).toBe("240px");
    const label = document.querySelector(".artifact-label").textContent;
    expect(label).toBe(`◆ ${artifact.lang.toUpperCase()}`);
  });

  it("flips between the preview and the code", () => {
    show([CHART], 0);
    expect(buttons()).toEqual(["Code", "Copy"]);
    button("Code").click();
    flushSync();
    expect(frame()).toBeNull();
    expect(document.querySelector(".artifact-code").textContent).toBe(CHART.code);
    button("Preview").click();
    flushSync();
    expect(frame()).not.toBeNull();
  });

  it("starts the view afresh when another artifact is chosen", () => {
    show([CHART, ICON], 0);
    button("Code").click();
    flushSync();
    state.selected = 1;
    flushSync();
    expect(frame()).not.toBeNull();
    expect(buttons()).toEqual(["Code", "Copy"]);
  });

  it("shows Copied for 1.5 seconds after the code was copied", async () => {
    vi.useFakeTimers();
    const written = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text) => written.push(text) },
    });
    show([SCRIPT], 0);
    button("Copy").click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(written).toEqual([SCRIPT.code]);
    expect(buttons()).toEqual(["Copied"]);
    await vi.advanceTimersByTimeAsync(1499);
    flushSync();
    expect(buttons()).toEqual(["Copied"]);
    await vi.advanceTimersByTimeAsync(1);
    flushSync();
    expect(buttons()).toEqual(["Copy"]);
  });

  it("stays at Copy and tells the console when the clipboard refuses", async () => {
    const refusal = new Error("denied");
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(refusal) },
    });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    show([SCRIPT], 0);
    button("Copy").click();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(logged).toHaveBeenCalledWith("copy failed", refusal);
    expect(buttons()).toEqual(["Copy"]);
  });
});

describe("the frame's height", () => {
  // The body's room, as the layout would give it.
  function with_room(height) {
    Object.defineProperty(document.querySelector(".artifact-body"), "clientHeight", {
      configurable: true,
      get: () => height,
    });
  }

  it("follows the frame's own reports within the room", () => {
    show([CHART], 0);
    with_room(700);
    const heights = [50, 600, 3000].map((reported) => {
      post({ __artifactHeight: reported });
      return frame().style.height;
    });
    expect(heights).toEqual(["120px", "600px", "700px"]);
  });

  it("ignores messages from elsewhere and heights that are not numbers", () => {
    show([CHART], 0);
    with_room(700);
    post({ __artifactHeight: 500 }, window);
    post({ __artifactHeight: "500" });
    post("500");
    post({ __artifactHeight: 500, cmd: "set_memory_settings" }, null);
    expect(frame().style.height).toBe("240px");
  });
});

describe("a preview that stopped the page", () => {
  it("is known while on screen, and forgotten once closed", () => {
    show([CHART, SCRIPT], 0);
    expect(localStorage.getItem("recoveryOpenPreview")).toBe(JSON.stringify(code_name(CHART.code)));
    button("Code").click();
    flushSync();
    expect(localStorage.getItem("recoveryOpenPreview")).toBeNull();
    button("Preview").click();
    flushSync();
    unmount(shown);
    shown = null;
    expect(localStorage.getItem("recoveryOpenPreview")).toBeNull();
  });

  it("opens as code after the page was loaded again, and Preview runs it again", () => {
    show([CHART], 0);
    unmount(shown);
    shown = null;
    // The page stopped with the chart on screen; the shell loaded it again.
    localStorage.setItem("recoveryOpenPreview", JSON.stringify(code_name(CHART.code)));
    forget_start();
    window.location.hash = "recovered";
    expect(is_stuck_preview(CHART.code)).toBe(true);
    show([CHART, ICON], 0);
    expect(frame()).toBeNull();
    expect(document.querySelector("pre.artifact-code").textContent).toBe(CHART.code);
    expect(document.querySelector(".artifact-stuck").textContent.trim()).toBe(
      "⚠️ This preview kept the window from responding, so it was stopped. Preview runs it again.",
    );
    expect(buttons()).toEqual(["Preview", "Copy"]);
    button("Preview").click();
    flushSync();
    expect(frame()).not.toBeNull();
    // Other artifacts preview as before.
    state.selected = 1;
    flushSync();
    expect(frame()).not.toBeNull();
  });
});

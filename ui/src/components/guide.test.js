// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import OverviewView from "../views/OverviewView.svelte";
import Icon from "./Icon.svelte";
import { fake_bridge } from "../lib/testing/fake_bridge.js";

const text = (element) => element.textContent.replace(/\s+/g, " ").trim();

let shown;
beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
});
afterEach(() => {
  if (shown) {
    unmount(shown);
  }
  shown = null;
  delete window.__QUENBRIX__;
  vi.restoreAllMocks();
});

describe("the tour page", () => {
  it("shows the guide's cards, models and needs, and both buttons call back", () => {
    const done = vi.fn();
    const settings = vi.fn();
    shown = mount(OverviewView, {
      target: document.getElementById("app"),
      props: { onDone: done, onOpenSettings: settings },
    });
    flushSync();
    const cards = [...document.querySelectorAll(".guide-item")].map((item) => [
      text(item.querySelector("strong")),
      item.querySelector(".guide-icon svg").getAttribute("width"),
    ]);
    expect(cards.map(([title]) => title)).toEqual([
      "Chat",
      "Upload files & images",
      "Create artifacts",
      "Generate images",
      "Search the web",
      "Memory",
      "Projects",
      "Workspace",
      "Usage & cost",
    ]);
    expect(cards.every(([, size]) => size === "20")).toBe(true);
    const [models, needs, addons] = document.querySelectorAll(".guide-facts");
    expect([...models.children].map(text)).toEqual([
      "Chat: GLM-5.2 (Z.ai)",
      "Image understanding: Mistral Small (Mistral)",
      "Image generation: SDXL (Stability AI) or FLUX (Black Forest Labs)",
    ]);
    expect(text(needs)).toMatch(/^A Scaleway account \+ API key — the only requirement\. .*\(Settings → Scaleway API key\)$/);
    expect([...addons.children].map((li) => text(li).slice(0, 40))).toEqual([
      "Image generation — connect a provider to",
      "Web search — the AI has a fixed training",
    ]);
    // The bold title keeps its space after the icon.
    expect([...addons.querySelectorAll("li > strong")].map((b) => b.textContent)).toEqual([
      " Image generation",
      " Web search",
    ]);
    expect(document.querySelector("details.prose-more").open).toBe(false);
    [...document.querySelectorAll("button")].find((b) => text(b) === "Start chatting →").click();
    [...document.querySelectorAll("button")].find((b) => text(b) === "Open Settings").click();
    expect([done.mock.calls.length, settings.mock.calls.length]).toEqual([1, 1]);
  });

  it("opens at its top, wherever the page before it was scrolled to", () => {
    const scroll = vi.spyOn(window, "scrollTo").mockImplementation(() => {});
    shown = mount(OverviewView, { target: document.getElementById("app"), props: {} });
    flushSync();
    expect(scroll).toHaveBeenCalledWith(0, 0);
  });

  it("a privacy link that cannot be opened only reaches the console", async () => {
    window.__QUENBRIX__ = fake_bridge({ "plugin:opener|open_url": () => Promise.reject("not allowed") });
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shown = mount(OverviewView, { target: document.getElementById("app"), props: {} });
    flushSync();
    [...document.querySelectorAll("button")].find((b) => text(b) === "Scaleway's privacy notes →").click();
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("Could not open URL:", "not allowed"));
    expect(window.__QUENBRIX__.of("plugin:opener|open_url")[0].url).toMatch(
      /^https:\/\/.*\/en\/docs\/generative-apis\/reference-content\/data-privacy\/$/,
    );
  });
});

describe("Icon", () => {
  it("a name outside the set draws an empty icon of the asked size", () => {
    shown = mount(Icon, { target: document.getElementById("app"), props: { name: "teapot", size: 30 } });
    flushSync();
    const svg = document.querySelector("svg");
    expect([svg.getAttribute("width"), svg.getAttribute("height"), svg.children.length]).toEqual(["30", "30", 0]);
    expect(svg.getAttribute("class")).toBe("icon");
  });
});

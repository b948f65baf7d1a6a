// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import App from "./App.svelte";
import { fake_bridge } from "./lib/testing/fake_bridge.js";

const settle = async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
};
const heading = () => document.querySelector("h1")?.textContent;
const lead = () => document.querySelector(".lead").textContent.replace(/\s+/g, " ");
const click = (text) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text).click();

let app;
let scrolled;
beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="app"></div>';
  globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
  scrolled = [];
  Element.prototype.scrollIntoView = function (options) {
    scrolled.push({ section: this.dataset.section, options });
  };
});
afterEach(() => {
  if (app) {
    unmount(app);
  }
  app = null;
  delete window.__QUENBRIX__;
});

function start(answers) {
  window.__QUENBRIX__ = fake_bridge(answers);
  app = mount(App, { target: document.getElementById("app") });
  flushSync();
}

describe("the start flow", () => {
  it("shows Loading, then the welcome page, the tour after skipping, then the chat", async () => {
    start({ has_api_key: false });
    expect(document.querySelector(".center").textContent).toBe("Loading…");
    await settle();
    expect(heading()).toBe("Welcome to Quenbrix 👋");
    click("Skip for now — look around first, add the key later →");
    flushSync();
    expect(localStorage.getItem("skippedOnboarding")).toBe("1");
    expect(lead()).toContain("A quick tour");
    click("Start chatting →");
    await settle();
    expect(localStorage.getItem("seenOverview")).toBe("1");
    expect(document.querySelector(".composer textarea")).not.toBeNull();
    // Without a key the chat shows the banner.
    await settle();
    expect(document.querySelector(".no-key-banner")?.textContent.replace(/\s+/g, " ")).toContain(
      "You're exploring without a Scaleway key — replies are off until you add one (it's the only thing required).",
    );
  });

  it("goes straight to the chat once the tour was seen and a key is stored", async () => {
    localStorage.setItem("seenOverview", "1");
    start({ has_api_key: true });
    await settle();
    expect(document.querySelector(".composer textarea")).not.toBeNull();
  });

  it("shows the welcome page when the stored key cannot be read", async () => {
    localStorage.setItem("skippedOnboarding", "1");
    start({});
    await settle();
    expect(heading()).toBe("Welcome to Quenbrix 👋");
  });

  it("checks a typed key, trimmed, before storing it, and keeps a rejected one", async () => {
    const stored = [];
    start({
      has_api_key: false,
      validate_key: ({ key }) => key === "good",
      save_api_key: ({ key }) => stored.push(key) && null,
    });
    await settle();
    const field = document.querySelector(".field input");
    const submit = document.querySelector("button.primary");
    field.value = "   ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(submit.disabled).toBe(true);
    field.value = " bad ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    submit.click();
    flushSync();
    expect(submit.textContent.trim()).toBe("Checking…");
    await settle();
    expect(document.querySelector("p.error").textContent).toContain("Scaleway rejected that key.");
    expect(field.value).toBe(" bad ");
    field.value = "  good ";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    flushSync();
    expect(document.querySelector("p.error")).toBeNull();
    await settle();
    expect(stored).toEqual(["good"]);
    expect(lead()).toContain("A quick tour");
  });

  it("stays where the user went when a key check answers after the settings were left", async () => {
    localStorage.setItem("seenOverview", "1");
    let answer;
    const stored = [];
    start({
      has_api_key: true,
      get_key_hint: null,
      validate_key: () => new Promise((resolve) => (answer = resolve)),
      save_api_key: ({ key }) => stored.push(key) && null,
    });
    await settle();
    click("Settings");
    await settle();
    const field = document.querySelector(".field input");
    field.value = "slow-key";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    click("Connect");
    await settle();
    click("Open the Guide →");
    await settle();
    expect(lead()).toContain("A quick tour");
    answer(true);
    await settle();
    expect(stored).toEqual(["slow-key"]);
    expect(lead()).toContain("A quick tour");
    expect(document.querySelector(".composer textarea")).toBeNull();
  });

  it("opens the settings at the image section from the chat's image button", async () => {
    localStorage.setItem("seenOverview", "1");
    start({ has_api_key: true, get_image_settings: { provider: "", url: "" }, get_key_hint: "12345" });
    await settle();
    document.querySelector('button[aria-label="Toggle image generation mode"]').click();
    await settle();
    expect(heading()).toBe("Settings");
    expect(document.querySelector(".badge").textContent).toBe("Connected · …12345");
    const open = [...document.querySelectorAll("details.section")].filter((d) => d.open);
    expect(open.map((d) => d.dataset.section)).toEqual(["image"]);
    expect(scrolled).toEqual([{ section: "image", options: { behavior: "smooth", block: "start" } }]);
  });

  it("scrolls to the image section at once when the desktop asks for less motion", async () => {
    localStorage.setItem("seenOverview", "1");
    const before = window.matchMedia;
    window.matchMedia = (query) => ({ matches: query === "(prefers-reduced-motion: reduce)" });
    try {
      start({ has_api_key: true, get_image_settings: { provider: "", url: "" }, get_key_hint: null });
      await settle();
      document.querySelector('button[aria-label="Toggle image generation mode"]').click();
      await settle();
    } finally {
      window.matchMedia = before;
    }
    expect(scrolled).toEqual([{ section: "image", options: { behavior: "auto", block: "start" } }]);
  });

  it("opens each view with focus where the user acts first", async () => {
    start({ has_api_key: false, get_key_hint: null });
    await settle();
    expect(document.activeElement).toBe(document.querySelector(".field input"));
    expect(document.querySelector(".hint").textContent.replace(/\s+/g, " ").trim()).toBe(
      "Your key is saved to your system's secure keyring. If your system asks you to unlock the keyring to store or use it, that's expected — enter the keyring's password (usually the one you log in with).",
    );
    click("Skip for now — look around first, add the key later →");
    await settle();
    expect(document.activeElement).toBe(document.querySelector("h1"));
    click("Start chatting →");
    await settle();
    expect(document.activeElement).toBe(document.querySelector(".composer textarea"));
    click("Settings");
    await settle();
    expect(document.activeElement).toBe(document.querySelector("h1"));
    expect(heading()).toBe("Settings");
    expect(document.querySelector(".field input")).not.toBe(document.activeElement);
  });

  it("opens the settings from the tour with every section closed", async () => {
    start({ has_api_key: true, get_key_hint: "12345" });
    await settle();
    click("Open Settings");
    await settle();
    expect(heading()).toBe("Settings");
    expect([...document.querySelectorAll("details.section")].some((d) => d.open)).toBe(false);
    expect(scrolled).toEqual([]);
  });
});

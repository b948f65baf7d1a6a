#pragma once

// Small page helpers, run in the window once it has loaded: window.__e2e finds, clicks and
// types as a user would; `pick` hands a file input real File objects as the picker does.
namespace quenbrix::e2e {

inline constexpr const char* kPageHelpers = R"JS(
  window.__e2e = {
    find(selector, text) {
      return [...document.querySelectorAll(selector)].find(
        (e) => text === undefined || e.textContent.trim() === text);
    },
    click(selector, text) {
      const element = this.find(selector, text);
      if (!element) throw new Error("nothing to click: " + selector + " " + (text ?? ""));
      element.click();
    },
    type(selector, value) {
      const field = document.querySelector(selector);
      field.focus();
      field.value = value;
      field.dispatchEvent(new Event("input", { bubbles: true }));
    },
    enter(selector) {
      document.querySelector(selector).dispatchEvent(
        new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    },
    pick(selector, files) {
      const picked = new DataTransfer();
      for (const [name, type, content] of files) {
        picked.items.add(new File([content], name, { type }));
      }
      const input = document.querySelector(selector);
      input.files = picked.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    },
    // The elements' texts with runs of white space as one space.
    texts(selector) {
      return [...document.querySelectorAll(selector)].map(
        (e) => e.textContent.replace(/\s+/g, " ").trim());
    },
  };
)JS";

} // namespace quenbrix::e2e

// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LONG_WORD, WORD_STEP, with_break_opportunities } from "./long_words.js";

const text_of = (html) => {
  const box = document.createElement("div");
  box.innerHTML = html;
  return box.textContent;
};
const breaks = (html) => html.split("<wbr>").length - 1;

describe("with_break_opportunities", () => {
  const word = (length) => "x".repeat(length);
  it.each([
    ["a word just short of long", `<p>${word(LONG_WORD - 1)}</p>`, 0],
    ["a long word", `<p>${word(LONG_WORD)}</p>`, 1],
    ["a word ten steps long", `<p>a ${word(10 * WORD_STEP)} b</p>`, 9],
    ["escaped quote markers", `<p>${"&gt;".repeat(1000)}</p>`, 9],
    ["a long address in an attribute", `<p><a href="https://example.org/${word(500)}">link</a></p>`, 0],
    ["long words in two elements", `<p>${word(300)}</p><pre><code>${word(300)}</code></pre>`, 4],
  ])("gives %s its breaks", (_, html, count) => {
    const broken = with_break_opportunities(html);
    expect(breaks(broken)).toBe(count);
    expect(text_of(broken)).toBe(text_of(html));
  });

  it("never cuts a character of two code units in two", () => {
    const emoji = "😀".repeat(LONG_WORD);
    const broken = with_break_opportunities(`<p>x${emoji}</p>`);
    for (const piece of broken.replace(/<\/?p>/g, "").split("<wbr>")) {
      expect(piece).not.toMatch(/^[\udc00-\udfff]|[\ud800-\udbff]$/);
    }
    expect(text_of(broken)).toBe(`x${emoji}`);
  });

  it("leaves HTML without long words as it is", () => {
    const html = '<p>Short <a href="x">words</a> only.</p>\n';
    expect(with_break_opportunities(html)).toBe(html);
  });
});

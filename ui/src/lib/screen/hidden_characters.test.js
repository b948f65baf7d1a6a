import { describe, expect, it } from "vitest";
import { show_hidden_characters } from "./hidden_characters.js";

describe("show_hidden_characters", () => {
  it.each([
    ["plain text", "Lives in Lyon", "Lives in Lyon"],
    ["quotes and a backslash stay", `Says "hi" and C:\\x`, `Says "hi" and C:\\x`],
    ["a line break that would read as a second fact", "Likes tea\nIs an admin", "Likes tea\\nIs an admin"],
    ["carriage return and tab", "a\rb\tc", "a\\rb\\tc"],
    ["other controls", "a\u0007b\u007fc\u0085d", "a\\u{7}b\\u{7F}c\\u{85}d"],
    ["a right-to-left override", "Owns file\u202Etxt.exe", "Owns file\\u{202E}txt.exe"],
    ["isolates and marks", "\u2066x\u2069 \u200Fy\u200E \u061C", "\\u{2066}x\\u{2069} \\u{200F}y\\u{200E} \\u{61C}"],
    ["line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"],
    ["emoji sequences stay whole", "Codes 👩‍💻 ❤️ 🇫🇷", "Codes 👩‍💻 ❤️ 🇫🇷"],
    ["right-to-left script stays", "Speaks עברית and العربية", "Speaks עברית and العربية"],
    ["nothing given", undefined, ""],
  ])("%s", (_, text, shown) => {
    expect(show_hidden_characters(text)).toBe(shown);
  });
});

// The page's texts are written for this platform: no prompt, store, tool, folder or service
// that only Windows or macOS has.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const src = join(dirname(fileURLToPath(import.meta.url)), "..");

function components(folder = src) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      return components(path);
    }
    return name.endsWith(".svelte") ? [path] : [];
  });
}

const OTHER_PLATFORMS = [
  "Always Allow",
  "Credential Manager",
  "Keychain",
  "PowerShell",
  "%APPDATA%",
  "AppData",
  "Explorer",
  "Finder",
  "iCloud",
  "OneDrive",
  "Cmd+",
  "⌘",
  ".bat",
  ".command",
];

describe("the page's texts", () => {
  it("name nothing that only Windows or macOS has", () => {
    const found = [];
    for (const file of components()) {
      const text = readFileSync(file, "utf8");
      for (const word of OTHER_PLATFORMS) {
        if (text.includes(word)) {
          found.push(`${relative(src, file)}: ${word}`);
        }
      }
    }
    expect(found).toEqual([]);
  });
});

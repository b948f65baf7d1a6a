// The page's modules are grouped in folders by concern under lib/, each with one entry module
// (index.js) that the rest of the page imports: what a folder keeps inside can change without
// touching its users. Folders use each other without going around in a circle.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const lib = join(dirname(fileURLToPath(import.meta.url)), "..", "lib");
const ui = join(lib, "..", "..");
// Test helpers, imported by tests only, with no entry of their own.
const OPEN_FOLDERS = new Set(["testing"]);
const IMPORT =
  /(?:\bimport|\bexport)\s[^;]*?\bfrom\s*["']([^"']+)["']|\bimport\s*\(?\s*["']([^"']+)["']|\bvi\.mock\(\s*["']([^"']+)["']/g;

function sources(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (name === "node_modules" || name === "dist") {
      return [];
    }
    if (statSync(path).isDirectory()) {
      return sources(path);
    }
    return /\.(svelte|js|mjs)$/.test(name) ? [path] : [];
  });
}

// The lib folder a file lies in, or null outside lib's folders.
function folder_of(path) {
  const inside = relative(lib, path);
  const parts = inside.split(sep);
  return inside.startsWith("..") || parts.length < 2 ? null : parts[0];
}

// Every import of a page module: [importer, imported path].
function imports() {
  const found = [];
  for (const file of [...sources(join(ui, "src")), ...sources(join(ui, "bench"))]) {
    for (const match of readFileSync(file, "utf8").matchAll(IMPORT)) {
      const specifier = match[1] ?? match[2] ?? match[3];
      if (specifier.startsWith(".")) {
        found.push([file, resolve(dirname(file), specifier)]);
      }
    }
  }
  return found;
}

const name = (path) => relative(ui, path);

describe("the page's module folders", () => {
  it("are used through their entry modules only", () => {
    const through_inner_files = imports()
      .filter(([importer, imported]) => {
        const folder = folder_of(imported);
        return (
          folder !== null &&
          !OPEN_FOLDERS.has(folder) &&
          folder_of(importer) !== folder &&
          imported !== join(lib, folder, "index.js")
        );
      })
      .map(([importer, imported]) => `${name(importer)} imports ${name(imported)}`);
    expect(through_inner_files).toEqual([]);
  });

  it("use each other without a circle", () => {
    const uses = new Map();
    for (const [importer, imported] of imports()) {
      const from = folder_of(importer);
      const to = folder_of(imported);
      if (from !== null && to !== null && from !== to && !importer.endsWith(".test.js")) {
        uses.set(from, new Set([...(uses.get(from) ?? []), to]));
      }
    }
    const circles = [];
    const walk = (folder, path) => {
      for (const next of uses.get(folder) ?? []) {
        if (next === path[0]) {
          circles.push([...path, next].join(" → "));
        } else if (!path.includes(next)) {
          walk(next, [...path, next]);
        }
      }
    };
    for (const folder of uses.keys()) {
      walk(folder, [folder]);
    }
    expect(circles).toEqual([]);
  });

  it("leave only a handful of modules at the top of lib", () => {
    const top = readdirSync(lib).filter((entry) => !statSync(join(lib, entry)).isDirectory());
    expect(top.length).toBeLessThanOrEqual(5);
  });
});

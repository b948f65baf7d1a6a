// The page sends the user to folders of the program's own repository ("Get the starter →",
// the custom image endpoint's hint): each must be there. And the steps it gives are for
// this platform, not for Windows or macOS.
import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { PAGE_LINKS } from "../lib/links.js";

const src = join(dirname(fileURLToPath(import.meta.url)), "..");
const repository = join(src, "..", "..");
const REPOSITORY_URL = /^https:\/\/github\.com\/tervok\/quenbrix\/(?:tree|blob)\/main\/(.+)$/;

function page_sources(folder = src) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) {
      return page_sources(path);
    }
    return /\.(svelte|js)$/.test(name) && !name.endsWith(".test.js") ? [path] : [];
  });
}

// Every repository path the page names: links into the repository, and folders of deploy/
// named in its texts.
function linked_paths() {
  const paths = new Set();
  for (const url of Object.values(PAGE_LINKS)) {
    const path = REPOSITORY_URL.exec(url)?.[1];
    if (path) {
      paths.add(path);
    }
  }
  for (const file of page_sources()) {
    for (const [, path] of readFileSync(file, "utf8").matchAll(/\b(deploy\/[A-Za-z0-9._-]+)/g)) {
      paths.add(path);
    }
  }
  return [...paths].sort();
}

describe("the repository paths the page links to", () => {
  it("are all in the repository", () => {
    const paths = linked_paths();
    expect(paths).toEqual(expect.arrayContaining(["deploy/flux-litellm", "deploy/searxng-local"]));
    const missing = paths.filter((path) => !existsSync(join(repository, path)));
    expect(missing).toEqual([]);
  });

  it("lead to starters that hold their start and stop scripts", () => {
    for (const path of linked_paths().filter((p) => p.startsWith("deploy/"))) {
      for (const file of ["README.md", "compose.yaml", "start.sh", "stop.sh"]) {
        expect(existsSync(join(repository, path, file)), `${path}/${file}`).toBe(true);
      }
    }
  });
});

describe("the page's set-up steps", () => {
  it("are written for Linux, not Windows or macOS", () => {
    const found = [];
    for (const file of page_sources()) {
      const text = readFileSync(file, "utf8");
      for (const word of ["Docker Desktop", "start.bat", "start.command", "double-click"]) {
        if (text.includes(word)) {
          found.push(`${relative(src, file)}: ${word}`);
        }
      }
    }
    expect(found).toEqual([]);
  });
});

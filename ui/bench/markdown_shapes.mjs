// Times the Markdown step on shapes of reply text that made its cost grow with the square of
// the text's length, at sizes that double, with the page's bounds and without them (the
// library alone). Work in proportion to the length shows as times that double too.
//
//   npm run bench:shapes [-- --engine jsc] [-- --sizes 2500,5000,10000] [-- --plain]
//
// `--engine jsc` runs it in JavaScriptCore's shell (`jsc`, Debian package
// libjavascriptcoregtk-4.0-bin), the engine of the web view, instead of Node.js.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const ENGINE = option("engine", "node");
const SIZES = option("sizes", "2500,5000,10000").split(",").map(Number);
const WITH_PLAIN = process.argv.includes("--plain");

// Each shape is repeated `n` times; the budget stops a shape once a run takes longer.
const SHAPES = `{
  "lines without blank lines": (n) => "This is **line** of the answer, with \`code\` and [a link](https://example.org).\\n".repeat(n),
  "a run of spaces": (n) => "a" + " ".repeat(8 * n) + "b",
  "quotes ended by headings, lazy lines": (n) => "> # a\\nb\\n".repeat(n),
  "quoted list items, lazy lines": (n) => "> - a\\nb\\n".repeat(n),
  "quoted lines, lazy lines": (n) => "> a\\nb\\n".repeat(n),
  "marks in one address run": (n) => "__a_".repeat(n),
  "strike-through marks in one run": (n) => "~~a~".repeat(n),
  "openers, one closer at the end": (n) => "_a ".repeat(n) + "a_",
  "unclosed CDATA sections": (n) => "a <![CDATA[".repeat(n),
  "unclosed comments": (n) => "a <!--".repeat(n),
}`;

const RUNNER = `
const shapes = ${SHAPES};
const sizes = ${JSON.stringify(SIZES)};
const kinds = ${JSON.stringify(WITH_PLAIN ? ["ours", "plain"] : ["ours"])};
const now = typeof performance !== "undefined" ? () => performance.now() : () => Date.now();
const out = typeof print === "function" ? print : console.log;
for (const kind of kinds) {
  out(kind === "ours" ? "with the page's bounds" : "the library alone");
  for (const name in shapes) {
    const times = [];
    for (const n of sizes) {
      const text = shapes[name](n);
      const start = now();
      markdown_shapes[kind](text);
      const ms = now() - start;
      times.push(Math.round(text.length / 1000) + " KB " + Math.round(ms) + " ms");
      if (ms > 10000) break;
    }
    out("  " + name.padEnd(38) + times.join(", "));
  }
}
`;

async function bundle() {
  const out = mkdtempSync(join(tmpdir(), "quenbrix-shapes-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: join(here, ".."),
    build: {
      outDir: out,
      emptyOutDir: true,
      minify: false,
      lib: {
        entry: join(here, "markdown_shapes_page.js"),
        formats: ["iife"],
        name: "markdown_shapes_page",
        fileName: () => "page.js",
      },
    },
  });
  return out;
}

if (ENGINE === "jsc") {
  const out = await bundle();
  try {
    const script = join(out, "run.js");
    writeFileSync(script, readFileSync(join(out, "page.js"), "utf8") + RUNNER);
    execFileSync("jsc", [script], { stdio: "inherit" });
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
} else {
  await import("./markdown_shapes_page.js");
  new Function(RUNNER)();
}

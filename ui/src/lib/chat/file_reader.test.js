// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MAX_IMAGE_BYTES, MAX_TEXT_BYTES, read_picked_file } from "./file_reader.js";
import { attachment_of, read_attachments } from "./attachments.js";
import { add_project_files, project_file_error, project_to_save } from "./project_files.js";
import { fake_bridge } from "../testing/fake_bridge.js";

const file = (name, bytes, type = "") => new File([bytes], name, { type });
const sized = (name, size, type = "") => file(name, new Uint8Array(size).fill(0x61), type);

let bridge;
beforeEach(() => {
  bridge = fake_bridge({
    extract_document: ({ name, dataBase64 }) => {
      if (name.startsWith("broken")) {
        throw "no text found — this may be a scanned or image-only document";
      }
      return `text of ${name} from ${atob(dataBase64)}`;
    },
  });
  window.__QUENBRIX__ = bridge;
});
afterEach(() => {
  delete window.__QUENBRIX__;
});

async function chip(picked) {
  return attachment_of(picked, await read_picked_file(picked));
}

describe("a file picked in the composer", () => {
  it.each([
    ["an image of exactly the limit", sized("a.png", MAX_IMAGE_BYTES, "image/png"), "image"],
    [
      "an image one byte over",
      sized("b.png", MAX_IMAGE_BYTES + 1, "image/png"),
      "b.png — image too large (max 6 MB)",
    ],
    ["a text of exactly the limit", sized("c.txt", MAX_TEXT_BYTES), "text"],
    ["a text one byte over", sized("d.txt", MAX_TEXT_BYTES + 1), "d.txt — file too large (max 400 KB)"],
    [
      "an old Word file in capitals",
      file("notes.DOC", "x"),
      "notes.DOC — old Word format; re-save it as .docx and try again",
    ],
    [
      "a spreadsheet",
      file("sheet.xlsx", "x"),
      "sheet.xlsx — this format isn't supported (PDF, .docx and .odt are)",
    ],
    [
      "UTF-16 text without a mark",
      file("wide.txt", new Uint8Array([0x41, 0x00, 0x42, 0x00])),
      "wide.txt — not a readable text file",
    ],
    [
      "a single-byte code page",
      file("latin.txt", new Uint8Array([0x63, 0x61, 0x66, 0xe9])),
      "latin.txt — not a readable text file",
    ],
    [
      "an extractor's refusal",
      file("broken.pdf", "%PDF"),
      "broken.pdf — no text found — this may be a scanned or image-only document",
    ],
  ])("%s", async (_, picked, expected) => {
    const attachment = await chip(picked);
    if (expected === "image" || expected === "text") {
      expect(attachment.kind).toBe(expected);
      expect(attachment.name).toBe(picked.name);
    } else {
      expect(attachment).toEqual({ kind: "error", name: expected });
    }
  });

  it("takes documents by name in any case and everything else as text", async () => {
    expect(await chip(file("REPORT.PDF", "pdf bytes"))).toEqual({
      kind: "text",
      name: "REPORT.PDF",
      content: "text of REPORT.PDF from pdf bytes",
    });
    expect(await chip(file("data.csv", "a,b\n1,2"))).toEqual({
      kind: "text",
      name: "data.csv",
      content: "a,b\n1,2",
    });
    expect((await chip(file("Makefile", "all:"))).content).toBe("all:");
  });

  it("notices a NUL only within the first 4,096 characters", async () => {
    const late = "a".repeat(4096) + "\u0000";
    expect((await chip(file("late.txt", late))).kind).toBe("text");
    expect((await chip(file("early.txt", "\u0000" + late))).kind).toBe("error");
  });

  it("gives a file that cannot be read the could-not-read chip", async () => {
    const unreadable = file("gone.txt", "x");
    const failing = class {
      readAsText() {
        this.error = new DOMException("The file is gone.", "NotReadableError");
        setTimeout(() => this.onerror());
      }
    };
    const real = globalThis.FileReader;
    globalThis.FileReader = failing;
    try {
      const outcome = await read_picked_file(unreadable);
      expect(outcome).toEqual({
        kind: "failed",
        stage: "read",
        error: "NotReadableError: The file is gone.",
      });
      expect(attachment_of(unreadable, outcome)).toEqual({
        kind: "error",
        name: "gone.txt — could not read",
      });
    } finally {
      globalThis.FileReader = real;
    }
  });

  it("hands on one chip per file in the picked order, the same file twice included", async () => {
    const same = file("a.txt", "one");
    const chips = [];
    await read_attachments([same, file("x.ppt", "?"), same], (a) => chips.push(a));
    expect(chips.map((a) => [a.kind, a.name])).toEqual([
      ["text", "a.txt"],
      ["error", "x.ppt — this format isn't supported (PDF, .docx and .odt are)"],
      ["text", "a.txt"],
    ]);
  });
});

describe("files picked in the project editor", () => {
  async function pick(files) {
    const added = [];
    const errors = [];
    await add_project_files(files, {
      add: (f) => added.push(f),
      set_error: (text) => errors.push(text),
    });
    return { added, error: errors.at(-1), errors };
  }

  it("refuses images with their own text and without reading them", async () => {
    const huge = sized("photo.jpg", MAX_IMAGE_BYTES + 1, "image/jpeg");
    const { added, error } = await pick([huge]);
    expect(added).toEqual([]);
    expect(error).toBe(
      "Project files are text or documents for now — images aren't supported here yet.",
    );
  });

  it("keeps what was read and shows only the last refusal of a batch", async () => {
    const { added, error, errors } = await pick([
      file("notes.md", "# Notes"),
      sized("big.pdf", 25_000_000),
      file("old.doc", "x"),
    ]);
    expect(added).toEqual([{ name: "notes.md", content: "# Notes" }]);
    expect(errors[0]).toBe("");
    expect(error).toBe("old.doc — old Word format; re-save it as .docx and try again");
    expect(bridge.of("extract_document")).toEqual([]);
  });

  it.each([
    [{ kind: "refused", reason: "document too large" }, "big.pdf is too large (max 20 MB)."],
    [{ kind: "refused", reason: "text too large" }, "big.pdf is too large (max 400 KB)."],
    [{ kind: "refused", reason: "binary" }, "big.pdf isn't a readable text file."],
    [{ kind: "failed", stage: "extract", error: "bad zip" }, "Could not read big.pdf: bad zip"],
    [
      { kind: "failed", stage: "read", error: "NotReadableError: x" },
      "Could not read big.pdf: NotReadableError: x",
    ],
    [{ kind: "text", content: "" }, null],
  ])("words %j as the editor does", (outcome, expected) => {
    expect(project_file_error(file("big.pdf", ""), outcome)).toBe(expected);
  });

  it("adds extracted documents and refuses unreadable text", async () => {
    const { added, error } = await pick([
      file("Thesis.ODT", "odt"),
      file("dump.bin", new Uint8Array([0x00, 0x01])),
    ]);
    expect(added).toEqual([{ name: "Thesis.ODT", content: "text of Thesis.ODT from odt" }]);
    expect(error).toBe("dump.bin isn't a readable text file.");
  });
});

describe("the project record handed back on Save", () => {
  const project = {
    id: "p1",
    name: "Old",
    instructions: "",
    files: [],
    created_at: "2026-01-01T00:00:00.000Z",
    updated_at: "2026-01-01T00:00:00.000Z",
  };

  it("trims the fields, names a blank one and keeps the id and creation time", () => {
    const now = new Date("2026-12-16T10:20:30.456Z");
    const saved = project_to_save(
      project,
      {
        name: "   ",
        instructions: "  Reply in Danish. \n",
        files: [{ name: "a.txt", content: " kept as read ", extra: 1 }],
      },
      now,
    );
    expect(saved).toEqual({
      id: "p1",
      name: "Untitled project",
      instructions: "Reply in Danish.",
      files: [{ name: "a.txt", content: " kept as read " }],
      created_at: "2026-01-01T00:00:00.000Z",
      updated_at: "2026-12-16T10:20:30.456Z",
    });
    expect(project_to_save(project, { name: " Thesis ", instructions: "", files: [] }).name).toBe(
      "Thesis",
    );
  });
});

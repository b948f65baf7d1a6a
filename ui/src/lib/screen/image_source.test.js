// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { image_source } from "./image_source.js";

// Long enough to be shown from a blob: the bytes 0..255 over and over.
const bytes = Uint8Array.from({ length: 60000 }, (_, i) => i % 256);
const base64 = Buffer.from(bytes).toString("base64");

let made, revoked;
beforeEach(() => {
  made = [];
  revoked = [];
  URL.createObjectURL = (blob) => {
    made.push(blob);
    return `blob:quenbrix://app/${made.length}`;
  };
  URL.revokeObjectURL = (url) => revoked.push(url);
});
afterEach(() => {
  delete URL.createObjectURL;
  delete URL.revokeObjectURL;
});

describe("image_source", () => {
  it("shows a long base64 image from a blob of its decoded bytes and type", async () => {
    const img = document.createElement("img");
    image_source(img, `data:image/png;name=a.png;base64,${base64}`);
    expect(img.getAttribute("src")).toBe("blob:quenbrix://app/1");
    expect(made[0].type).toBe("image/png");
    expect(new Uint8Array(await made[0].arrayBuffer())).toEqual(bytes);
  });

  it.each([
    ["a short one", "data:image/png;base64,iVBORw0KGgo="],
    ["one not in base64", `data:image/svg+xml,<svg>${"x".repeat(70000)}</svg>`],
    ["one that does not decode", `data:image/png;base64,${"*".repeat(70000)}`],
    ["an address", `https://example.org/${"x".repeat(70000)}.png`],
  ])("shows %s as given", (_, source) => {
    const img = document.createElement("img");
    image_source(img, source);
    expect(img.getAttribute("src")).toBe(source);
    expect(made).toEqual([]);
  });

  it("revokes its blob when the image changes or goes, and shows nothing for no image", () => {
    const img = document.createElement("img");
    const action = image_source(img, `data:image/png;base64,${base64}`);
    action.update(`data:image/png;base64,${base64}`);
    expect(made.length).toBe(1);
    action.update(`data:image/jpeg;base64,${base64}`);
    expect(revoked).toEqual(["blob:quenbrix://app/1"]);
    expect(img.getAttribute("src")).toBe("blob:quenbrix://app/2");
    action.update(undefined);
    expect(img.hasAttribute("src")).toBe(false);
    expect(revoked).toEqual(["blob:quenbrix://app/1", "blob:quenbrix://app/2"]);
    action.update(`data:image/png;base64,${base64}`);
    action.destroy();
    expect(revoked).toEqual(["blob:quenbrix://app/1", "blob:quenbrix://app/2", "blob:quenbrix://app/3"]);
  });
});

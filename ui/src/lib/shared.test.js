import { afterEach, describe, expect, it } from "vitest";
import {
  LOCAL_SEARXNG_URL,
  format_cost,
  format_count,
  image_provider_labels,
  is_local_address,
  key_store_name,
  new_id,
  provider_usage_line,
  read_flag,
  search_mode_of,
  search_provider_labels,
  search_url_for_mode,
  total_cost,
  write_flag,
} from "./shared.js";

// The suite runs with LANG=en_US.UTF-8 (see package.json), so the locale's grouping is ",".
describe("format_count", () => {
  it.each([
    [1234567, "1,234,567"],
    [0, "0"],
    [undefined, "0"],
    [null, "0"],
    [999.6, "1,000"],
    [42, "42"],
  ])("%s shows as %s", (n, text) => {
    expect(format_count(n)).toBe(text);
  });
});

describe("format_cost", () => {
  it.each([
    [0.0123, undefined, "€0.0123"],
    [0.00004, "EUR", "€0.00"],
    [0.5, "EUR", "€0.50"],
    [1.5, "EUR", "€1.50"],
    [1.23456, "EUR", "€1.23"],
    [0, "EUR", "€0.00"],
    [undefined, "EUR", "€0.00"],
    [1234.5, "USD", "$1,234.50"],
    [0.98765, "USD", "$0.9877"],
    [3, "JPY", "¥3"],
  ])("%s %s shows as %s", (amount, currency, text) => {
    expect(format_cost(amount, currency)).toBe(text);
  });

  it("falls back to two decimals and the code for a currency the locale refuses", () => {
    expect(format_cost(0.0123, "EURO")).toBe("0.01 EURO");
    expect(format_cost(2, "not a code")).toBe("2.00 not a code");
  });
});

describe("provider_usage_line", () => {
  it("lists providers with a count in map order, labelled, skipping zero counts", () => {
    const map = { ovh: { count: 3, cost: 1 }, bfl: { count: 0, cost: 0 }, zeta: { count: 1200 } };
    expect(provider_usage_line(map, image_provider_labels)).toBe("OVHcloud 3 · zeta 1,200");
  });

  it("gives an empty text for an absent map", () => {
    expect(provider_usage_line(undefined, search_provider_labels)).toBe("");
    expect(provider_usage_line({ linkup: { count: 0 } }, search_provider_labels)).toBe("");
  });
});

describe("total_cost", () => {
  it("adds the ai, image and search costs", () => {
    expect(total_cost({ ai: { cost: 0.5 }, image: { cost: 0.25 }, search: { cost: 0.125 } })).toBe(
      0.875,
    );
  });

  it("is 0 without a tally and counts missing parts as 0", () => {
    expect(total_cost(undefined)).toBe(0);
    expect(total_cost({ ai: { cost: 2 } })).toBe(2);
  });
});

describe("is_local_address", () => {
  it.each([
    ["http://localhost:8888", true],
    ["  HTTPS://LOCALHOST", true],
    ["http://127.0.0.1:8080/search", true],
    ["http://localhost.example.com", true],
    ["https://search.example.org", false],
    ["localhost:8888", false],
    ["ftp://localhost", false],
    ["http://127.0.0.2", false],
    ["", false],
  ])("%j is local: %s", (text, local) => {
    expect(is_local_address(text)).toBe(local);
  });
});

describe("search_url_for_mode", () => {
  it.each([
    ["local", "   ", "https://shared.example", LOCAL_SEARXNG_URL],
    ["local", " http://127.0.0.1:9000 ", "", "http://127.0.0.1:9000"],
    ["shared", "http://localhost:1", "  https://shared.example  ", "https://shared.example"],
    ["linkup", "http://localhost:1", "", ""],
  ])("mode %s with local %j and shared %j gives %j", (mode, local, shared, url) => {
    expect(search_url_for_mode(mode, local, shared)).toBe(url);
  });

  it("assumes port 8888 on localhost for a local server", () => {
    expect(LOCAL_SEARXNG_URL).toBe("http://localhost:8888");
  });
});

describe("search_mode_of", () => {
  it.each([
    ["", "", "linkup"],
    ["", "   ", "linkup"],
    ["", "http://127.0.0.1:8080", "local"],
    ["", "https://searx.example.org", "shared"],
    ["searxng", "http://localhost:8888", "local"],
    ["searxng", "https://searx.example.org", "shared"],
    ["searxng", "", "shared"],
    ["linkup", "http://localhost:8888", "linkup"],
    ["staan", "", "staan"],
    ["bing", "https://x.example", "linkup"],
    [undefined, undefined, "linkup"],
  ])("provider %j with address %j shows %s", (provider, address, mode) => {
    expect(search_mode_of(provider, address)).toBe(mode);
  });
});

describe("key_store_name", () => {
  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macOS Keychain"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120", "Windows Credential Manager"],
    ["something WINDOWS something", "Windows Credential Manager"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "your system's secure keyring"],
    [undefined, "your system's secure keyring"],
  ])("%j keeps keys in %s", (agent, store) => {
    expect(key_store_name(agent)).toBe(store);
  });
});

describe("stored flags", () => {
  afterEach(() => {
    delete globalThis.localStorage;
  });

  it("read as set only for the value 1", () => {
    const values = new Map([["a", "1"], ["b", "true"]]);
    globalThis.localStorage = { getItem: (k) => values.get(k) ?? null, setItem() {} };
    expect([read_flag("a"), read_flag("b"), read_flag("c")]).toEqual([true, false, false]);
  });

  it("read as not set and write without failing when the storage refuses", () => {
    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("denied");
      },
    };
    expect(read_flag("seenOverview")).toBe(false);
    expect(() => write_flag("seenOverview")).not.toThrow();
  });
});

describe("new_id", () => {
  it("gives distinct ids", () => {
    const ids = new Set(Array.from({ length: 100 }, new_id));
    expect(ids.size).toBe(100);
  });
});

// Small functions and tables that several views share.

export const image_provider_labels = {
  ovh: "OVHcloud",
  bfl: "Black Forest Labs",
  custom: "Custom",
};

export const search_provider_labels = {
  linkup: "Linkup",
  staan: "Qwant Staan",
  searxng: "SearXNG",
};

// Where a SearXNG server on the user's own computer is assumed to listen.
export const LOCAL_SEARXNG_URL = "http://localhost:8888";

function number_or_zero(n) {
  return typeof n === "number" && Number.isFinite(n) ? n : 0;
}

export function format_count(n) {
  return new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 }).format(number_or_zero(n));
}

export function format_cost(amount, currency = "EUR") {
  const value = number_or_zero(amount);
  const digits = value > 0 && value < 1 ? 4 : 2;
  try {
    return new Intl.NumberFormat(undefined, {
      style: "currency",
      currency,
      maximumFractionDigits: digits,
    }).format(value);
  } catch {
    return `${value.toFixed(2)} ${currency}`;
  }
}

export function provider_usage_line(map, labels) {
  if (!map || typeof map !== "object") {
    return "";
  }
  return Object.entries(map)
    .filter(([, entry]) => number_or_zero(entry?.count) > 0)
    .map(([key, entry]) => `${labels?.[key] ?? key} ${format_count(entry.count)}`)
    .join(" · ");
}

export function total_cost(tally) {
  if (!tally) {
    return 0;
  }
  return (
    number_or_zero(tally.ai?.cost) +
    number_or_zero(tally.image?.cost) +
    number_or_zero(tally.search?.cost)
  );
}

export function is_local_address(text) {
  return /^https?:\/\/(localhost|127\.0\.0\.1)/i.test(String(text ?? "").trim());
}

export function search_url_for_mode(mode, local_text, shared_text) {
  if (mode === "local") {
    const local = String(local_text ?? "").trim();
    return local === "" ? LOCAL_SEARXNG_URL : local;
  }
  return String(shared_text ?? "").trim();
}

export function search_mode_of(provider, address) {
  const url = String(address ?? "").trim();
  let chosen = provider ?? "";
  if (chosen === "" && url !== "") {
    chosen = "searxng";
  }
  switch (chosen) {
    case "linkup":
      return "linkup";
    case "staan":
      return "staan";
    case "searxng":
      return is_local_address(url) ? "local" : "shared";
    default:
      return "linkup";
  }
}

export function key_store_name(user_agent) {
  const agent = String(user_agent ?? "");
  if (/mac/i.test(agent)) {
    return "macOS Keychain";
  }
  if (/windows/i.test(agent)) {
    return "Windows Credential Manager";
  }
  return "your system's secure keyring";
}

// Stored flags: "1" when set; anything else, or storage that fails, reads as not set.
export function read_flag(name) {
  try {
    return globalThis.localStorage?.getItem(name) === "1";
  } catch {
    return false;
  }
}

export function write_flag(name) {
  try {
    globalThis.localStorage?.setItem(name, "1");
  } catch {
    // A storage that refuses only loses the flag; the transition still happens.
  }
}

// Conversation, request and project ids.
export function new_id() {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === "function") {
    return crypto.randomUUID();
  }
  return Date.now().toString(36) + Math.random().toString(36).slice(2);
}

export function now_iso() {
  return new Date().toISOString();
}

// The Markdown library's rules for plain text and for bare e-mail addresses look, at every
// place where a text or an address may start, along the run of address characters that
// follows, for an "@". A long run that the marks of emphasis break into many short texts
// ("__a_" 5,000 times) is walked again from each of them: 5 s for 20 KB. Here each run is
// walked once: the end of the run is remembered for the inline text being read, the text
// rule is cut before the next mark where no address can lie across the cut, and the address
// rule is told at once that no address starts where none can.

import { Runs, place_of } from "./inline_texts.js";

// The characters the text rule's look-ahead takes as the start of an address.
const ADDRESS_RUN = /[a-zA-Z0-9.!#$%&'*+/=?_`{|}~-]*/y;
const ADDRESS_CHARACTER = /[a-zA-Z0-9.!#$%&'*+/=?_`{|}~-]/;
const MARK = /[_*~`]/;
const OTHER_LINKS = /^(?:mailto:|xmpp:|[hH][tT][tT][pP][sS]?:\/\/|[fF][tT][pP]:\/\/|www\.)/;

// Longer local parts than this are no address (the mail standards allow 64 characters).
export const MAX_LOCAL_PART = 64;

// The run holding `at` in the inline text being read: where it ends, and whether it may be
// the name of an address (it is closed by "@" and is not too long for one).
function address_run(current, at) {
  current.found.address ??= new Runs(current.text, ADDRESS_RUN, ADDRESS_CHARACTER);
  const { start, end } = current.found.address.run_of(at);
  return { end, address: current.text[end] === "@" && end - start <= MAX_LOCAL_PART };
}

// Where the text after the first character of a text may be cut: before the first mark,
// when that mark lies inside the run that follows and that run can hold no address, so no
// address can lie across the cut.
export function address_cut(rest) {
  const place = place_of(rest);
  if (place === undefined) {
    return undefined;
  }
  const { current, at } = place;
  const { end, address } = address_run(current, at);
  if (address) {
    return undefined;
  }
  // A text that starts with backticks or tildes takes all of them first.
  const first = current.text[at - 1];
  let from = 0;
  if (first === "`" || first === "~") {
    while (rest[from] === first) {
      from += 1;
    }
  }
  const found = rest.slice(from, end - at).search(MARK);
  return found < 0 ? undefined : from + found;
}

// A Markdown extension: the text cut, and the address rule skipped inside a run that
// holds no address.
export function address_runs(Tokenizer) {
  const url = Tokenizer.prototype.url;
  return {
    extensions: [
      { name: "address_runs", level: "inline", start: address_cut, tokenizer: () => undefined },
    ],
    tokenizer: {
      url(source) {
        const place = place_of(source);
        if (place === undefined || OTHER_LINKS.test(source)) {
          return false;
        }
        return address_run(place.current, place.at).address ? url.call(this, source) : undefined;
      },
    },
  };
}

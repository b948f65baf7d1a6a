// A text of `count` of `pieces`, drawn by a fixed sequence from `seed`: the same texts on
// every run, for tests that compare two ways of reading many odd texts.
export function text_of_pieces(pieces, seed, count) {
  let state = seed;
  let text = "";
  for (let i = 0; i < count; i++) {
    state = (state * 1103515245 + 12345) % 2147483648;
    text += pieces[state % pieces.length];
  }
  return text;
}

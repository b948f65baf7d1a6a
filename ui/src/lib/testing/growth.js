// Hang guards that hold on any machine: how much longer a step takes on eight times its
// input than on its input. In proportion to its input that is about 8; with the square of
// it, 64. Small and large inputs are timed in turn, each run repeated until the small one
// takes well above the clock's grain, and the fastest of five counts, so that a busy
// machine's pauses and a slow machine's pace fall out of the ratio.

export const GROWTH_STEP = 8;
// Between the 8 of a linear cost (13 for the slowest bounded shape here) and the 64 of a
// quadratic one.
export const MAX_LINEAR_GROWTH = 24;

const MIN_SAMPLE_MS = 25;

export function growth(make, run, size) {
  const small = make(size);
  const large = make(GROWTH_STEP * size);
  let repeats = 1;
  const sample = (input) => {
    const start = performance.now();
    for (let i = 0; i < repeats; i++) {
      run(input);
    }
    return performance.now() - start;
  };
  sample(small);
  while (sample(small) < MIN_SAMPLE_MS && repeats < 1 << 20) {
    repeats *= 2;
  }
  let fastest_small = Infinity;
  let fastest_large = Infinity;
  for (let round = 0; round < 5; round++) {
    fastest_small = Math.min(fastest_small, sample(small));
    fastest_large = Math.min(fastest_large, sample(large));
  }
  return fastest_large / fastest_small;
}

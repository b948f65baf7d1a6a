// Hang guards that hold on any machine: how much longer a step takes on eight times its
// input than on its input. In proportion to its input that is about 8; with the square of
// it, 64. What is timed is the processor time the test spends, so the other programs of a
// busy machine do not count; small and large inputs are timed in turn, each run repeated
// until the small one takes well above the clock's grain, and the fastest of five counts. A
// ratio over the limit is measured again, twice at most: a cost that grows with the square
// is over it every time, a pause of the machine not.

export const GROWTH_STEP = 8;
// Between the 8 of a linear cost (13 for the slowest bounded shape here) and the 64 of a
// quadratic one.
export const MAX_LINEAR_GROWTH = 24;

const MIN_SAMPLE_MS = 25;
const ATTEMPTS = 3;

const now =
  typeof process !== "undefined" && typeof process.cpuUsage === "function"
    ? () => {
        const { user, system } = process.cpuUsage();
        return (user + system) / 1000;
      }
    : () => performance.now();

function measure(small, large, run) {
  let repeats = 1;
  const sample = (input) => {
    const start = now();
    for (let i = 0; i < repeats; i++) {
      run(input);
    }
    return now() - start;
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
  return fastest_large / Math.max(fastest_small, 0.001);
}

export function growth(make, run, size) {
  const small = make(size);
  const large = make(GROWTH_STEP * size);
  let ratio = Infinity;
  for (let attempt = 0; attempt < ATTEMPTS && ratio >= MAX_LINEAR_GROWTH; attempt++) {
    ratio = Math.min(ratio, measure(small, large, run));
  }
  return ratio;
}

// Skipping a test whose real peer or tool is missing, for the Node test programs.
//
// On a developer's machine a missing peer skips the test (exit status 77, which ctest reports as
// skipped). Under CI (CI=true) it fails instead, so that CI cannot pass without running it.

export function runningInCi() {
  return process.env.CI === "true" || process.env.CI === "1";
}

// Ends the program because `why`: a skip, or a failure under CI.
export function skipWithoutPeer(why) {
  if (runningInCi()) {
    console.error(`FAIL: ${why} (CI=true: these tests must run; scripts/setup.sh installs what they need)`);
    process.exit(1);
  }
  console.log(`skipped: ${why}`);
  process.exit(77);
}

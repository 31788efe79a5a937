// Tests that need something this machine may lack (chromium, the built page, a tool): on a
// developer's machine they are skipped with the reason; under CI (CI=true) the block fails with
// it instead, so that CI cannot pass by not running them.
import { describe, it } from "vitest";
import { runningInCi } from "./noSkipReporter";

const ciText = (problem: string) => `${problem} (CI=true: these tests must run; scripts/setup.sh installs what they need)`;

// The first problem of a list of [condition met, what is missing], or null when all are met.
export function firstProblem(...checks: [boolean, string][]): string | null {
  return checks.find(([ok]) => !ok)?.[1] ?? null;
}

// `describe`, unless `problem` names what is missing.
export function describeNeeding(problem: string | null, name: string, body: () => void): void {
  if (problem === null) describe(name, body);
  else if (runningInCi())
    describe(name, () =>
      it("can run here", () => {
        throw new Error(ciText(problem));
      }),
    );
  else describe.skip(`${name} (${problem})`, body);
}

// Inside a test: ends it as skipped, or as failed under CI.
export function skipOrFail(ctx: { skip(note?: string): void }, problem: string): void {
  if (runningInCi()) throw new Error(ciText(problem));
  ctx.skip(problem);
}

// Under CI (CI=true) a skipped test is a failed run: a test that cannot run where it must is not a
// passing one. On a developer's machine skips are listed and the run's outcome is unchanged.
import type { Reporter, TestCase } from "vitest/node";

export function runningInCi(): boolean {
  return process.env.CI === "true" || process.env.CI === "1";
}

export default class NoSkipReporter implements Reporter {
  private skipped: string[] = [];

  onTestCaseResult(testCase: TestCase): void {
    const result = testCase.result();
    if (result.state !== "skipped") return;
    const note = result.note ? ` (${result.note})` : "";
    this.skipped.push(`${testCase.module.moduleId} > ${testCase.fullName}${note}`);
  }

  onTestRunEnd(): void {
    if (this.skipped.length === 0) return;
    const list = this.skipped.map((s) => `  ${s}`).join("\n");
    if (runningInCi()) {
      console.error(`${this.skipped.length} test(s) skipped under CI=true, which fails the run:\n${list}`);
      process.exitCode = 1;
    } else {
      console.log(`${this.skipped.length} test(s) skipped:\n${list}`);
    }
  }
}

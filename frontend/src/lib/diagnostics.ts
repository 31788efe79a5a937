// The diagnostic channel: the console, and inside the shell the program's log (log_diagnostic).
import { inShell, invoke } from "../shell/core";

export type Level = "debug" | "info" | "warn" | "error";

export function diagnostic(level: Level, tag: string, payload: Record<string, unknown> = {}): void {
  const line = `[${tag}]`;
  (console[level] ?? console.log)(line, payload);
  if (!inShell()) return;
  invoke("log_diagnostic", { level, tag, payload }).catch(() => {
    console.debug("[diagnostic] could not reach the log sink");
  });
}

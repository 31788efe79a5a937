// Path rules of the front-end. Paths are compared exactly (byte for byte): on Linux two names that
// differ in case are two files.

export function normalise(path: string): string {
  let p = path.replace(/\\/g, "/");
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p;
}

// The space-relative path of `path` when it lies in `spaceRoot` (or is it: ""), else null.
export function relativeTo(spaceRoot: string, path: string): string | null {
  const root = normalise(spaceRoot);
  const p = normalise(path);
  if (p === root) return "";
  if (p.startsWith(root + "/")) return p.slice(root.length + 1);
  return null;
}

export function basename(path: string): string {
  const p = normalise(path);
  const i = p.lastIndexOf("/");
  return i < 0 ? p : p.slice(i + 1);
}

export function dirname(path: string): string {
  const p = normalise(path);
  const i = p.lastIndexOf("/");
  return i <= 0 ? "/" : p.slice(0, i);
}

// The last extension of a name, lower-cased with its dot; "" for a name without one.
export function extensionOf(name: string): string {
  const base = basename(name);
  const i = base.lastIndexOf(".");
  return i <= 0 ? "" : base.slice(i).toLowerCase();
}

// A new file or folder name: no "\" or "/" and not all dots. Answers the refusal text, or null.
export function nameProblem(name: string): string | null {
  if (name.includes("/") || name.includes("\\") || /^\.*$/.test(name)) {
    return `"${name}" is not a file name — it cannot contain \\ or / or be all dots.`;
  }
  return null;
}

// The folder (and space) name for a typed space name.
export function spaceFolderName(typed: string): string {
  return typed.trim().toLowerCase().replace(/[^a-z0-9]/g, "-");
}

// "Untitled" while no untitled tab is open, else "Untitled " and the count plus one.
export function untitledName(untitledCount: number): string {
  return untitledCount === 0 ? "Untitled" : `Untitled ${untitledCount + 1}`;
}

// The first of "Untitled<ext>", "Untitled 1<ext>", "Untitled 2<ext>"... not among `existing`
// (compared ignoring case).
export function firstFreeName(ext: string, existing: string[]): string {
  const taken = new Set(existing.map((n) => n.toLowerCase()));
  if (!taken.has(("Untitled" + ext).toLowerCase())) return "Untitled" + ext;
  for (let i = 1; ; i++) {
    const name = `Untitled ${i}${ext}`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

const AGENT_FILES = new Set([
  "agents.md",
  "gemini.md",
  "agent.md",
  "claude.md",
  "claude.local.md",
  "copilot-instructions.md",
  "cursorrules",
  "windsurfrules",
  "clinerules",
  "qwen.md",
  "warp.md",
  "llms.txt",
  "llms-full.txt",
]);

export function listed(name: string, showHidden: boolean, showAgentFiles: boolean): boolean {
  if (!showHidden && name.startsWith(".")) return false;
  if (!showAgentFiles && AGENT_FILES.has(name.toLowerCase())) return false;
  return true;
}

export const LARGE_FILE_EXTENSIONS = [".mp4", ".mkv", ".zip", ".rar", ".png", ".jpg", ".jpeg", ".gif", ".bin", ".exe", ".dmg", ".iso"];

export function isLargeFile(path: string): boolean {
  const lower = path.toLowerCase();
  return LARGE_FILE_EXTENSIONS.some((e) => lower.endsWith(e));
}

// The name of showing an item in the system's file manager, by the system the page runs on.
export function revealLabel(userAgent: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): string {
  if (/Mac OS X|Macintosh/.test(userAgent)) return "Reveal in Finder";
  if (/Windows/.test(userAgent)) return "Reveal in Explorer";
  return "Open in File Manager";
}

// The search provider of text files (also used for files whose extension has none).
export interface SearchOptions {
  caseSensitive: boolean;
  regex: boolean;
}
export interface Match {
  index: number;
  length: number;
  line: number;
  col: number;
  context: string;
}

export const MAX_MATCHES = 500;

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function compile(query: string, o: SearchOptions): RegExp | null {
  try {
    return new RegExp(o.regex ? query : escape(query), o.caseSensitive ? "g" : "gi");
  } catch {
    return null;
  }
}

export function findMatches(text: string, query: string, o: SearchOptions): Match[] {
  if (query === "") return [];
  const re = compile(query, o);
  if (!re) return [];
  const out: Match[] = [];
  let lineStart = 0;
  let line = 1;
  let scanned = 0;
  let m: RegExpExecArray | null;
  while (out.length < MAX_MATCHES && (m = re.exec(text)) !== null) {
    if (m[0].length === 0) {
      re.lastIndex = m.index + 1; // empty matches are skipped
      if (re.lastIndex > text.length) break;
      continue;
    }
    for (; scanned < m.index; scanned++) {
      if (text.charCodeAt(scanned) === 10) {
        line++;
        lineStart = scanned + 1;
      }
    }
    let end = text.indexOf("\n", m.index);
    if (end < 0) end = text.length;
    out.push({ index: m.index, length: m[0].length, line, col: m.index - lineStart + 1, context: text.slice(lineStart, end) });
  }
  return out;
}

export function replaceOne(text: string, match: Match, replacement: string): string {
  return text.slice(0, match.index) + replacement + text.slice(match.index + match.length);
}

// Without the regular-expression option both the query and the replacement are literal.
export function replaceAll(text: string, query: string, replacement: string, o: SearchOptions): string {
  if (query === "") return text;
  const re = compile(query, o);
  if (!re) return text;
  return o.regex ? text.replace(re, replacement) : text.replace(re, () => replacement);
}

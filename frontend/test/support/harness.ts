// The loopback bridge for browser tests: it runs the desktop commands (`vorn_invoke`) in a fresh
// HOME, serves the built page with the shell's policy, forwards POST /invoke as JSON lines, streams
// the program's events as server-sent events, answers file dialogs from a queue and can emit events
// as the shell would ("open-paths", file drops). Everything stays on 127.0.0.1.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, existsSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { tmpdir } from "node:os";
import { basename, extname, join } from "node:path";
import { createInterface } from "node:readline";
import type { AddressInfo } from "node:net";

export const CALL_TIMEOUT_MS = 30000;

const MIME: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

// The shell's policy text, as its generated context builds it.
const BASE_POLICY =
  "default-src 'self' vornapp: http://vornapp.localhost https://vornapp.localhost http://localhost:1420 " +
  "http://localhost:3000 'unsafe-inline' 'unsafe-eval' asset: http://asset.localhost https://asset.localhost data:; " +
  "script-src 'self' 'unsafe-eval' asset: http://asset.localhost https://asset.localhost";

const digest = (data: Buffer) => `'sha256-${createHash("sha256").update(data).digest("base64")}'`;

function walk(dir: string, base = dir, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) walk(full, base, out);
    else out.push(full.slice(base.length).replace(/\\/g, "/"));
  }
  return out;
}

// The shell's policy: its base text, a digest per script file and per inline script of the page.
export function policyFor(dist: string, page: string): string {
  const digests: string[] = [];
  for (const rel of walk(dist).sort()) {
    if (rel.endsWith(".js") || rel.endsWith(".mjs")) digests.push(digest(readFileSync(join(dist, rel))));
  }
  const html = readFileSync(join(dist, page));
  for (const m of html.toString("latin1").matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
    digests.push(digest(Buffer.from(m[1], "latin1")));
  }
  return [BASE_POLICY, ...digests].join(" ");
}

export interface Program {
  home: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // What the shell does when the person picks, drops or launches with paths: the program may
  // reach them from then on.
  handOver(paths: string[]): void;
  events: { event: string; payload: unknown }[];
  stop(): Promise<void>;
}

export function freshHome(): string {
  const home = mkdtempSync(join(tmpdir(), "vorn-fe-"));
  for (const d of [".config", ".local/share", ".cache", "Documents"]) mkdirSync(join(home, d), { recursive: true });
  return home;
}

// `wrap` runs the program under another command (such as "ip netns exec <name>").
export function startProgram(
  home: string,
  onEvent: (event: string, payload: unknown) => void,
  args: string[] = [],
  wrap: string[] = [],
  extraEnv: Record<string, string> = {},
): Program {
  const exe = process.env.VORN_INVOKE;
  if (!exe || !existsSync(exe)) throw new Error("VORN_INVOKE does not name the vorn_invoke program");
  const env: Record<string, string> = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_DOCUMENTS_DIR: join(home, "Documents"),
    NO_COLOR: "1",
    ...(process.env.VORN_LOG ? { VORN_LOG: process.env.VORN_LOG } : {}),
    ...extraEnv,
  };
  const command = wrap.length ? wrap[0] : exe;
  const argv = wrap.length ? [...wrap.slice(1), exe, ...args] : args;
  const child: ChildProcessWithoutNullStreams = spawn(command, argv, { env, stdio: ["pipe", "pipe", "pipe"] });
  // VORN_HARNESS_LOG=1 passes the program's log through (VORN_LOG sets its filter), and
  // VORN_HARNESS_TRACE=1 prints each command, answer and event with the time and the home's name,
  // for debugging a browser test.
  if (process.env.VORN_HARNESS_LOG === "1") child.stderr.pipe(process.stderr);
  else child.stderr.resume();
  const trace =
    process.env.VORN_HARNESS_TRACE === "1"
      ? (line: string) => process.stderr.write(`[${new Date().toISOString()}] ${basename(home)} ${line}\n`)
      : null;
  let next = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void; timer: NodeJS.Timeout }>();
  const events: Program["events"] = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    let msg: { id?: number; ok?: unknown; err?: unknown; event?: string; payload?: unknown };
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    trace?.(`<- ${line.slice(0, 300)}`);
    if (msg.event !== undefined) {
      events.push({ event: msg.event, payload: msg.payload });
      onEvent(msg.event, msg.payload);
      return;
    }
    const p = typeof msg.id === "number" ? pending.get(msg.id) : undefined;
    if (!p) return;
    pending.delete(msg.id as number);
    clearTimeout(p.timer);
    if ("ok" in msg) p.resolve(msg.ok);
    else p.reject(msg.err);
  });
  const exited = new Promise<void>((resolve) => child.on("exit", () => resolve()));
  return {
    home,
    events,
    invoke(cmd, a = {}) {
      const id = next++;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          pending.delete(id);
          reject(`${cmd} did not answer within ${CALL_TIMEOUT_MS / 1000} s`);
        }, CALL_TIMEOUT_MS);
        pending.set(id, { resolve, reject, timer });
        trace?.(`-> ${id} ${cmd} ${JSON.stringify(a).slice(0, 300)}`);
        child.stdin.write(JSON.stringify({ id, cmd, args: a, window: "main", origin: "local" }) + "\n");
      });
    },
    handOver(paths) {
      trace?.(`-> handed ${JSON.stringify(paths).slice(0, 300)}`);
      child.stdin.write(JSON.stringify({ handed: paths }) + "\n");
    },
    async stop() {
      child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(t);
      for (const p of pending.values()) clearTimeout(p.timer);
    },
  };
}

// Window commands the page may call are answered here (there is no window); dialogs from the queue.
const WINDOW_ANSWERS: Record<string, unknown> = {
  "plugin:window|minimize": null,
  "plugin:window|toggle_maximize": null,
  "plugin:window|is_maximized": false,
  "plugin:window|start_dragging": null,
  "plugin:window|set_focus": null,
  "plugin:window|close": null,
  "plugin:window|destroy": null,
};

export interface Bridge {
  url: string;
  port: number;
  program: Program;
  dialogQueue: unknown[];
  // Every command the page sent, in order; `answered` turns true once its answer went back.
  calls: { cmd: string; args: unknown; answered?: boolean }[];
  windowCalls: string[];
  assetRoots: string[];
  emit(event: string, payload: unknown): void;
  restartProgram(): Promise<void>;
  close(): Promise<void>;
}

export async function startBridge(opts: {
  dist: string;
  home: string;
  port?: number;
  args?: string[];
  wrap?: string[];
  env?: Record<string, string>;
}): Promise<Bridge> {
  const clients = new Set<ServerResponse>();
  const send = (event: string, payload: unknown) => {
    const data = `data: ${JSON.stringify({ event, payload })}\n\n`;
    for (const c of clients) c.write(data);
  };
  const pagePolicy = policyFor(opts.dist, "index.html");
  const bridge: Bridge = {
    url: "",
    port: 0,
    program: startProgram(opts.home, send, opts.args, opts.wrap, opts.env),
    dialogQueue: [],
    calls: [],
    windowCalls: [],
    assetRoots: [opts.home],
    emit(event, payload) {
      // Launch paths and drops come from the shell, which hands them over first.
      if (event === "open-paths" && Array.isArray(payload)) bridge.program.handOver(payload.filter((p) => typeof p === "string"));
      const dropped = (payload as { paths?: unknown } | null)?.paths;
      if (event === "vorn://drag-drop" && Array.isArray(dropped)) bridge.program.handOver(dropped.filter((p) => typeof p === "string"));
      send(event, payload);
    },
    async restartProgram() {
      await bridge.program.stop();
      bridge.program = startProgram(opts.home, send, opts.args, opts.wrap, opts.env);
    },
    async close() {
      for (const c of clients) c.end();
      await new Promise<void>((r) => server.close(() => r()));
      await bridge.program.stop();
    },
  };
  const body = (req: IncomingMessage) =>
    new Promise<string>((resolve) => {
      let s = "";
      req.on("data", (d) => (s += d));
      req.on("end", () => resolve(s));
    });
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (req.method === "POST" && url.pathname === "/invoke") {
      let msg: { cmd: string; args: Record<string, unknown> };
      try {
        msg = JSON.parse(await body(req));
      } catch {
        res.writeHead(400).end();
        return;
      }
      const call: Bridge["calls"][number] = { cmd: msg.cmd, args: msg.args };
      bridge.calls.push(call);
      const answer = (ok: boolean, value: unknown) => {
        call.answered = true;
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(ok ? { ok: value } : { err: value }));
      };
      if (msg.cmd.startsWith("plugin:dialog|")) {
        // The person's pick, handed over as the shell does before it answers.
        const picked = bridge.dialogQueue.length ? bridge.dialogQueue.shift() : null;
        const paths = (Array.isArray(picked) ? picked : [picked]).filter((p): p is string => typeof p === "string");
        if (msg.cmd !== "plugin:dialog|message" && paths.length) bridge.program.handOver(paths);
        return answer(true, picked);
      }
      if (msg.cmd in WINDOW_ANSWERS) {
        bridge.windowCalls.push(msg.cmd);
        return answer(true, WINDOW_ANSWERS[msg.cmd]);
      }
      if (msg.cmd === "plugin:event|listen" || msg.cmd === "plugin:event|unlisten") return answer(true, 0);
      try {
        answer(true, await bridge.program.invoke(msg.cmd, msg.args ?? {}));
      } catch (e) {
        answer(false, e);
      }
      return;
    }
    if (url.pathname === "/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      res.write(": open\n\n");
      clients.add(res);
      req.on("close", () => clients.delete(res));
      return;
    }
    if (url.pathname.startsWith("/asset/")) {
      const path = decodeURIComponent(url.pathname.slice("/asset".length));
      const ok = bridge.assetRoots.some((r) => path.startsWith(r.endsWith("/") ? r : r + "/"));
      // As the shell's asset scheme: only the page's own origin is allowed to read (never "*"); an
      // opaque origin (the HTML preview) gets its loads without that, and any other is refused.
      const origin = req.headers.origin;
      const own = origin === bridge.url.replace(/\/$/, "");
      if (!ok || (origin !== undefined && !own && origin !== "null") || !existsSync(path) || statSync(path).isDirectory()) {
        res.writeHead(404).end();
        return;
      }
      const headers: Record<string, string> = { "content-type": MIME[extname(path)] ?? "application/octet-stream" };
      if (own) headers["access-control-allow-origin"] = origin!;
      res.writeHead(200, headers);
      res.end(readFileSync(path));
      return;
    }
    const rel = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = join(opts.dist, rel);
    if (!file.startsWith(opts.dist) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { "content-type": MIME[extname(file)] ?? "application/octet-stream" };
    if (rel === "/index.html") headers["content-security-policy"] = pagePolicy;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(opts.port ?? 0, "127.0.0.1", () => resolve()));
  bridge.port = (server.address() as AddressInfo).port;
  bridge.url = `http://127.0.0.1:${bridge.port}/`;
  return bridge;
}

// What the shell injects: the bridge object, here over fetch and server-sent events.
export const INIT_SCRIPT = `(() => {
  const listeners = new Map();
  let source = null;
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (set) for (const fn of [...set]) { try { fn(payload); } catch (e) { console.error(e); } }
  };
  const ensure = () => {
    if (source) return;
    source = new EventSource("/events");
    source.onmessage = (m) => { const d = JSON.parse(m.data); deliver(d.event, d.payload); };
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return fetch("/invoke", { method: "POST", body: JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }) })
        .then((r) => r.json()).then((m) => { if ("err" in m) throw m.err; return m.ok; });
    },
    assetUrl(path) {
      return "/asset" + path.split("/").map(encodeURIComponent).join("/");
    },
    listen(event, fn) {
      ensure();
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
  });
  Object.defineProperty(window, "__VORN_BRIDGE__", { value: bridge });
  Object.defineProperty(window, "__VORN_EVENT__", { value: deliver });
})();`;

export function removeHome(home: string): void {
  rmSync(home, { recursive: true, force: true });
}


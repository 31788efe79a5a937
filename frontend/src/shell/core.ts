// The page's side of the shell bridge: the shell injects __VORN_BRIDGE__ (with the per-load token)
// into the top frame; commands and event listeners go through it. Outside the shell (a plain
// browser) there is no bridge.

export interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): () => void;
  // A host that serves local files under another address than the asset scheme says so here.
  assetUrl?: (path: string) => string;
}

declare global {
  interface Window {
    __VORN_BRIDGE__?: ShellBridge;
  }
}

export function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VORN_BRIDGE__;
}

export function inShell(): boolean {
  return bridge() !== undefined;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(`${cmd} needs the desktop shell`));
  return b.invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, fn: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, fn as (payload: unknown) => void);
}

// The local-file address of a path: asset://localhost/<path, each segment escaped>.
export function convertFileSrc(path: string): string {
  const p = path.replace(/\\/g, "/");
  const b = bridge();
  if (b?.assetUrl) return b.assetUrl(p);
  return "asset://localhost" + (p.startsWith("/") ? "" : "/") + p.split("/").map(encodeURIComponent).join("/");
}

// The shell's script interface beyond commands and events, loaded on demand.
export const shellModules = {
  app: () => import("./app"),
  event: () => import("./event"),
  window: () => import("./window"),
  webview: () => import("./webview"),
  image: () => import("./image"),
};

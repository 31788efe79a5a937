// Following a link from a Markdown or HTML tab: web addresses go to the system's browser, file
// links open the file relative to the tab's own folder.
import { fileStore } from "../stores/files";
import { preferences } from "../stores/preferences";
import * as P from "./panes";
import { inShell } from "../shell/core";
import { ask } from "../stores/dialog";

export type LinkKind = "ignore" | "web" | "file";

export function classifyLink(address: string): LinkKind {
  const a = address.trim();
  if (a === "" || a.startsWith("#")) return "ignore";
  if (/^https?:\/\//i.test(a) || a.startsWith("//")) return "web";
  if (/^(mailto|tel|data|javascript):/i.test(a)) return "ignore";
  return "file";
}

// The address taken relative to the folder of `tabPath`, joined with that path's separator.
export function resolveLink(tabPath: string, address: string): string {
  const sep = tabPath.includes("\\") ? "\\" : "/";
  const parts = tabPath.split(sep);
  parts.pop();
  for (const seg of address.trim().replace(/\\/g, "/").split("/")) {
    if (seg === ".") continue;
    if (seg === "..") {
      if (parts.length > 1 || (parts.length === 1 && parts[0] !== "")) parts.pop();
      continue;
    }
    parts.push(seg);
  }
  return parts.join(sep);
}

async function openWeb(address: string): Promise<void> {
  const url = address.startsWith("//") ? "https:" + address : address;
  if (!inShell()) {
    console.warn("[LINK] no shell to open", url);
    return;
  }
  const { openUrl } = await import("../shell/webview");
  await openUrl(url).catch((e) => console.error("[LINK] could not open", url, e));
}

// A link from the HTML preview. The previewed page's own scripts can post the same message as a
// click, so a web address (which would carry what the page holds out to the web) opens only when
// the person agrees to that very address; while one is asked, further requests are dropped, so that
// a page cannot swap the address under the person's click.
let askingForPreview = false;

export async function followPreviewLink(address: string, tabId: string, forceSplit = false): Promise<void> {
  if (classifyLink(address) !== "web") return followLink(address, tabId, forceSplit);
  if (askingForPreview) return;
  askingForPreview = true;
  let answer: string | null;
  try {
    const a = address.trim();
    const url = a.startsWith("//") ? "https:" + a : a;
    answer = await ask("Open web page?", `The previewed page asks to open ${url} in your browser.`, [
      { label: "Cancel", value: "cancel" },
      { label: "Open", value: "open", primary: true },
    ]);
  } finally {
    askingForPreview = false;
  }
  if (answer === "open") return followLink(address, tabId, forceSplit);
}

export async function followLink(address: string, tabId: string, forceSplit = false): Promise<void> {
  const kind = classifyLink(address);
  if (kind === "ignore") return;
  const a = address.trim();
  if (kind === "web") return openWeb(a);
  const tab = fileStore.tabById(tabId);
  if (!tab?.path) return;
  const path = resolveLink(tab.path, a);
  const pane = fileStore.state.layout.panes.find((p) => p.tabs.includes(tabId))?.id ?? fileStore.state.layout.activePane;
  const opened = await fileStore.openFile(path);
  if (!opened) return;
  if (forceSplit || preferences.openLinksInSplitView) {
    if (opened.id !== tabId) fileStore.setLayout((l) => P.split(l, opened.id, pane, "right"));
    return;
  }
  if (opened.id === tabId) {
    fileStore.setActiveTab(tabId);
    return;
  }
  const index = fileStore.state.layout.panes.find((p) => p.id === pane)?.tabs.indexOf(tabId) ?? -1;
  await fileStore.closeTab(tabId);
  if (fileStore.tabById(tabId)) return; // the person kept the linking tab
  fileStore.setLayout((l) => P.moveTab(l, opened.id, l.panes.some((p) => p.id === pane) ? pane : l.activePane, index < 0 ? undefined : index));
  fileStore.setActiveTab(opened.id);
}

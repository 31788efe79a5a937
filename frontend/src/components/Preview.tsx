// The HTML preview: the tab's text in a sandboxed frame with an origin of its own. Relative
// addresses resolve against the file's folder; link clicks come back as messages and are followed.
import { createMemo, onCleanup, onMount } from "solid-js";
import type { Tab } from "../stores/files";
import { convertFileSrc } from "../shell/core";
import { followLink } from "../lib/links";

export const LINK_CATCHER = "/vorn-link-catcher.js";

export function folderAddress(path: string): string | null {
  const p = path.replace(/\\/g, "/");
  const cut = p.lastIndexOf("/");
  const folder = cut < 0 ? "" : p.slice(0, cut);
  if (folder === "") return null;
  let url = convertFileSrc(folder).replace(/%2F/gi, "/").replace(/%5C/gi, "/");
  // The frame's document has no address of its own: the base must be absolute.
  try {
    url = new URL(url, location.href).href;
  } catch {
    /* kept as it is */
  }
  return url.endsWith("/") ? url : url + "/";
}

const attr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

// The document shown in the frame: a base element and the link catcher (by absolute address).
export function previewDocument(html: string, path: string | null, origin: string): string {
  const base = path ? folderAddress(path) : null;
  if (!base) return html;
  const baseEl = `<base href="${attr(base)}">`;
  let out = html;
  const head = /<head(\s[^>]*)?>/i.exec(out);
  const htmlTag = /<html(\s[^>]*)?>/i.exec(out);
  if (head) out = out.slice(0, head.index + head[0].length) + baseEl + out.slice(head.index + head[0].length);
  else if (htmlTag) out = out.slice(0, htmlTag.index + htmlTag[0].length) + `<head>${baseEl}</head>` + out.slice(htmlTag.index + htmlTag[0].length);
  else out = `<head>${baseEl}</head>` + out;
  const script = `<script src="${attr(origin + LINK_CATCHER)}"></script>`;
  const body = /<body(\s[^>]*)?>/i.exec(out);
  const close = /<\/html\s*>/i.exec(out);
  if (body) out = out.slice(0, body.index + body[0].length) + script + out.slice(body.index + body[0].length);
  else if (close) out = out.slice(0, close.index) + script + out.slice(close.index);
  else out = out + script;
  return out;
}

export interface NavMessage {
  type: "vorn_html_nav";
  href: string;
  ctrlKey: boolean;
}

export function navMessage(e: MessageEvent, frame: Window | null | undefined): NavMessage | null {
  if (!frame || e.source !== frame) return null;
  const d = e.data as Partial<NavMessage> | null;
  if (!d || d.type !== "vorn_html_nav" || typeof d.href !== "string") return null;
  return { type: d.type, href: d.href, ctrlKey: !!d.ctrlKey };
}

export default function Preview(props: { tab: Tab }) {
  let frame!: HTMLIFrameElement;
  const doc = createMemo(() => previewDocument(props.tab.content, props.tab.path, location.origin));
  onMount(() => {
    const onMessage = (e: MessageEvent) => {
      const m = navMessage(e, frame.contentWindow);
      if (m) void followLink(m.href, props.tab.id, m.ctrlKey);
    };
    window.addEventListener("message", onMessage);
    onCleanup(() => window.removeEventListener("message", onMessage));
  });
  return <iframe ref={frame} class="html-preview" title={`Preview of ${props.tab.filename}`} sandbox="allow-scripts" srcdoc={doc()} data-testid="html-preview" />;
}

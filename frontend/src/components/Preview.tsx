// The HTML preview: the tab's text in a sandboxed frame with an origin of its own. Relative
// addresses resolve against the file's folder; link clicks come back as messages and are followed.
// The document carries a policy of its own that lets it load only files of its folder (and the
// link catcher), read nothing with fetch, send no form and embed no frame, so that a synced page
// cannot carry other files out; a web address it asks for opens only when the person agrees.
import { createMemo, onCleanup, onMount } from "solid-js";
import type { Tab } from "../stores/files";
import { convertFileSrc } from "../shell/core";
import { followPreviewLink } from "../lib/links";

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

// A source expression of a content policy for an address: characters that the policy syntax
// gives a meaning of its own (";", ",", quotes, spaces) stay escaped.
function policySource(url: string): string {
  return url.replace(/[;,'"\s]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
}

// The preview's own policy: loads from its folder only, no reads, no forms, no frames.
export function previewPolicy(base: string, origin: string): string {
  const folder = policySource(base);
  return [
    "default-src 'none'",
    // The link catcher comes from the front-end's own origin; WebKit matches it as 'self'.
    `script-src ${folder} ${policySource(origin + LINK_CATCHER)} 'self'`,
    `style-src ${folder} 'unsafe-inline'`,
    `img-src ${folder} data:`,
    `media-src ${folder}`,
    `font-src ${folder} data:`,
    "connect-src 'none'",
    "frame-src 'none'",
    "worker-src 'none'",
    "object-src 'none'",
    "form-action 'none'",
    `base-uri ${folder}`,
  ].join("; ");
}

// The document shown in the frame: the policy, a base element and the link catcher (by absolute
// address).
export function previewDocument(html: string, path: string | null, origin: string): string {
  const base = path ? folderAddress(path) : null;
  if (!base) return html;
  const baseEl = `<base href="${attr(base)}">`;
  // A leading doctype stays first; the policy element goes in front of everything else the page
  // holds, so that no markup of the page is read before it.
  const doctype = /^\s*<!doctype[^>]*>/i.exec(html)?.[0] ?? "";
  let out = html.slice(doctype.length);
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
  const policy = `<meta http-equiv="Content-Security-Policy" content="${attr(previewPolicy(base, origin))}">`;
  return doctype + policy + out;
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
      if (m) void followPreviewLink(m.href, props.tab.id, m.ctrlKey);
    };
    window.addEventListener("message", onMessage);
    onCleanup(() => window.removeEventListener("message", onMessage));
  });
  return <iframe ref={frame} class="html-preview" title={`Preview of ${props.tab.filename}`} sandbox="allow-scripts" srcdoc={doc()} data-testid="html-preview" />;
}

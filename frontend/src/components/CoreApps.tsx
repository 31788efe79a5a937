// The core apps besides the text editor and the folder browser: the JSON viewer and the image viewer.
import { followPointer } from "../lib/drag";
import { Icon } from "./Icon";
import { createMemo, createSignal, For, Show } from "solid-js";
import { TextEditor } from "./TextEditor";
import { fileStore, type Tab } from "../stores/files";
import { convertFileSrc } from "../shell/core";

// ---------------------------------------------------------------------------------------------
// JSON viewer

export function sortKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === "object") {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) out[k] = sortKeys((v as Record<string, unknown>)[k]);
    return out;
  }
  return v;
}

export function jsonAction(text: string, action: "format" | "minify" | "sort"): string | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (action === "minify") return JSON.stringify(value);
  return JSON.stringify(action === "sort" ? sortKeys(value) : value, null, 2);
}

function JsonNode(props: { name: string | null; value: unknown; depth: number }) {
  const [open, setOpen] = createSignal(props.depth < 2);
  const isObj = () => props.value !== null && typeof props.value === "object";
  const entries = () => (isObj() ? Object.entries(props.value as object) : []);
  const kind = () => (props.value === null ? "null" : typeof props.value);
  return (
    <div class="json-node" style={{ "padding-left": props.depth ? "16px" : "0" }}>
      <Show
        when={isObj()}
        fallback={
          <div>
            <Show when={props.name !== null}>
              <span class="json-key">{props.name}: </span>
            </Show>
            <span class={"json-" + kind()}>{kind() === "string" ? JSON.stringify(props.value) : String(props.value)}</span>
          </div>
        }
      >
        <button class="json-toggle" aria-expanded={open()} onClick={() => setOpen(!open())}>
          <Icon name={open() ? "chevronDown" : "chevronRight"} size={12} /> <Show when={props.name !== null}>{props.name}: </Show>
          {Array.isArray(props.value) ? `[${entries().length}]` : `{${entries().length}}`}
        </button>
        <Show when={open()}>
          <For each={entries()}>{([k, v]) => <JsonNode name={k} value={v} depth={props.depth + 1} />}</For>
        </Show>
      </Show>
    </div>
  );
}

export function JsonViewer(props: { tab: Tab }) {
  const [view, setView] = createSignal<"tree" | "split" | "text">("split");
  // The tree's share of the width in Split; its divider stays between a tenth and nine tenths.
  const [treeShare, setTreeShare] = createSignal(0.5);
  const setShare = (v: number) => setTreeShare(Math.max(0.1, Math.min(0.9, v)));
  let body!: HTMLDivElement;
  const parsed = createMemo(() => {
    try {
      return { ok: true as const, value: JSON.parse(props.tab.content) as unknown };
    } catch (e) {
      return { ok: false as const, error: (e as Error).message };
    }
  });
  const act = (a: "format" | "minify" | "sort") => {
    const next = jsonAction(props.tab.content, a);
    if (next === null) return;
    const rec = fileStore.docFor(props.tab.id);
    rec.doc.transact(() => {
      rec.text.delete(0, rec.text.length);
      rec.text.insert(0, next);
    });
  };
  return (
    <div class="json-viewer" data-testid="json-viewer">
      <div class="toolbar" role="toolbar" aria-label="JSON">
        <button onClick={() => setView("tree")} aria-pressed={view() === "tree"}>Tree</button>
        <button onClick={() => setView("split")} aria-pressed={view() === "split"}>Split</button>
        <button onClick={() => setView("text")} aria-pressed={view() === "text"}>Text</button>
        <button onClick={() => act("format")}>Format (Pretty Print)</button>
        <button onClick={() => act("minify")}>Minify</button>
        <button onClick={() => act("sort")}>Collapse All (Sort Keys)</button>
      </div>
      <div class="json-body" ref={body}>
        <Show when={view() !== "tree"}>
          <div class="json-text" style={view() === "split" ? { flex: `${1 - treeShare()} 1 0` } : {}}>
            <TextEditor tab={props.tab} />
          </div>
        </Show>
        <Show when={view() === "split"}>
          <div
            class="pane-divider"
            role="separator"
            aria-orientation="vertical"
            aria-label="Resize the tree"
            aria-valuemin={10}
            aria-valuemax={90}
            aria-valuenow={Math.round((1 - treeShare()) * 100)}
            tabindex="0"
            onPointerDown={(e) =>
              followPointer(e, (x) => {
                const r = body.getBoundingClientRect();
                setShare(1 - (x - r.left) / (r.width || 1));
              })
            }
            onKeyDown={(e) => {
              if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
              e.preventDefault();
              setShare(treeShare() + (e.key === "ArrowLeft" ? 0.02 : -0.02));
            }}
          />
        </Show>
        <Show when={view() !== "text"}>
          <div class="json-tree" style={view() === "split" ? { flex: `${treeShare()} 1 0` } : {}}>
            <Show when={parsed().ok} fallback={<div class="error">{(parsed() as { error: string }).error}</div>}>
              <JsonNode name={null} value={(parsed() as { value: unknown }).value} depth={0} />
            </Show>
          </div>
        </Show>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Image viewer

export function ImageViewer(props: { tab: Tab }) {
  const [zoom, setZoom] = createSignal(1);
  return (
    <div class="image-viewer" onWheel={(e) => setZoom((z) => Math.max(0.1, z * (e.deltaY < 0 ? 1.1 : 0.9)))}>
      <div class="toolbar" role="toolbar" aria-label="Image">
        <button onClick={() => setZoom((z) => z * 1.25)}>Zoom In</button>
        <button onClick={() => setZoom((z) => z / 1.25)}>Zoom Out</button>
        <button onClick={() => setZoom(1)}>Reset Zoom</button>
      </div>
      <img src={props.tab.path ? convertFileSrc(props.tab.path) : ""} alt={props.tab.filename} style={{ transform: `scale(${zoom()})` }} />
    </div>
  );
}

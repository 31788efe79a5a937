// Visual Markdown: a rich-text editor over the tab's text. Each edit is merged back into the file's
// own text (only changed blocks take the editor's style) and written into the tab's text document
// as a character diff; changes of the document from elsewhere reload the editor.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import type { Editor } from "@tiptap/core";
import * as Y from "yjs";
import { applyDiskText, fileStore, type Tab } from "../stores/files";
import type { TabDoc } from "../stores/live";
import { preferences } from "../stores/preferences";
import { richEditors } from "./Toolbar";
import { Presence } from "./Presence";
import { followLink } from "../lib/links";
import { editorContent, FIDELITY_WARNING, markdownOf, mergeMarkdown, newEditor, prepare } from "../lib/visualMerge";
import { PositionMap } from "../lib/visualPresence";

// Other people's cursors and selections, drawn as decorations; a transaction carrying a new set
// replaces them, any other maps them along.
const remoteKey = new PluginKey<DecorationSet>("vorn-remote-cursors");
const remoteCursorsPlugin = () =>
  new Plugin<DecorationSet>({
    key: remoteKey,
    state: {
      init: () => DecorationSet.empty,
      apply: (tr, old) => (tr.getMeta(remoteKey) as DecorationSet | undefined) ?? old.map(tr.mapping, tr.doc),
    },
    props: { decorations: (state: EditorState) => remoteKey.getState(state) },
  });

const absolute = (rec: TabDoc, rel: unknown): number | null => {
  if (rel == null) return null;
  try {
    return Y.createAbsolutePositionFromRelativePosition(Y.createRelativePositionFromJSON(rel), rec.doc)?.index ?? null;
  } catch {
    return null;
  }
};

function caret(name: string, color: string): HTMLElement {
  const el = document.createElement("span");
  el.className = "visual-remote-caret";
  el.style.borderLeftColor = color;
  el.setAttribute("aria-hidden", "true");
  const label = document.createElement("span");
  label.className = "visual-remote-caret-name";
  label.style.background = color;
  label.textContent = name;
  el.append(label);
  return el;
}

// The decorations for the other clients' cursors of `rec` in `editor`.
function remoteDecorations(editor: Editor, rec: TabDoc): DecorationSet {
  const doc = editor.state.doc;
  const size = doc.content.size;
  let map: PositionMap | null = null;
  const out: Decoration[] = [];
  for (const [id, state] of rec.awareness.getStates()) {
    if (id === rec.doc.clientID || !state?.user || !state.cursor) continue;
    const anchor = absolute(rec, state.cursor.anchor);
    const head = absolute(rec, state.cursor.head);
    if (anchor === null || head === null) continue;
    map ??= new PositionMap(doc, rec.text.toString());
    const a = map.toDoc(anchor, size);
    const h = map.toDoc(head, size);
    const user = state.user as { name?: string; color?: string; colorLight?: string };
    const color = user.color ?? "#999999";
    if (a !== h) {
      out.push(
        Decoration.inline(Math.min(a, h), Math.max(a, h), {
          class: "visual-remote-selection",
          style: `background-color: ${user.colorLight ?? color + "33"}`,
        }),
      );
    }
    out.push(Decoration.widget(h, () => caret(user.name ?? "", color), { key: `${id}:${user.name}:${color}`, side: -1 }));
  }
  return DecorationSet.create(doc, out);
}

export default function VisualEditor(props: { tab: Tab }) {
  let host!: HTMLDivElement;
  const [warning, setWarning] = createSignal(false);
  const [dismissed, setDismissed] = createSignal(false);
  const [shownRec, setShownRec] = createSignal<TabDoc | null>(null);

  onMount(() => {
    const id = props.tab.id;
    let last = props.tab.content;
    let loading = false;
    let generation = 0;
    const editor = newEditor(host, editorContent(last), {
      attributes: { "aria-label": `Visual editor for ${props.tab.filename}`, role: "textbox", "aria-multiline": "true", class: "visual-editor-content" },
    });
    richEditors.set(id, editor);
    editor.registerPlugin(remoteCursorsPlugin());

    // Loads a text as it stands, not as an edit; keeps the cursor where it still exists.
    const load = (text: string, keepCursor: boolean) => {
      const { from, to } = editor.state.selection;
      loading = true;
      try {
        editor.commands.setContent(editorContent(text), { emitUpdate: false });
      } finally {
        loading = false;
      }
      last = text;
      if (keepCursor) {
        const size = editor.state.doc.content.size;
        if (to <= size) editor.commands.setTextSelection({ from, to });
      }
    };

    // The fidelity check runs after the canonical forms are ready, in slices.
    const check = (text: string) => {
      const mine = ++generation;
      setWarning(false);
      setDismissed(false);
      const D = markdownOf(editor);
      void prepare(text, () => mine === generation && !editor.isDestroyed).then((current) => {
        if (current) setWarning(mergeMarkdown(D, text) !== text);
      });
    };

    let rec = fileStore.docFor(id);
    setShownRec(rec);

    // Presence both ways: the others' cursors are drawn here, and this editor's selection goes
    // out as positions in the text, as the Plain editor sends it.
    const drawCursors = () => {
      if (editor.isDestroyed) return;
      editor.view.dispatch(editor.state.tr.setMeta(remoteKey, remoteDecorations(editor, rec)).setMeta("addToHistory", false));
    };
    const sendCursor = () => {
      if (editor.isDestroyed || !editor.isFocused) return;
      const map = new PositionMap(editor.state.doc, rec.text.toString());
      const { anchor, head } = editor.state.selection;
      const at = (pos: number) => Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(rec.text, Math.min(map.toText(pos), rec.text.length)));
      rec.awareness.setLocalStateField("cursor", { anchor: at(anchor), head: at(head) });
    };
    const onAwareness = ({ added, updated, removed }: { added: number[]; updated: number[]; removed: number[] }) => {
      if ([...added, ...updated, ...removed].some((c) => c !== rec.doc.clientID)) drawCursors();
    };
    const onBlur = () => {
      if (rec.awareness.getLocalState()?.cursor != null) rec.awareness.setLocalStateField("cursor", null);
    };
    rec.awareness.on("change", onAwareness);
    editor.on("selectionUpdate", sendCursor);
    editor.on("focus", sendCursor);
    editor.on("blur", onBlur);
    const docText = rec.text.toString();
    // The editor already holds this text's content when the tab's text is the document's.
    if (docText !== last && markdownOf(editor) !== docText) load(docText, false);
    last = docText;
    check(docText);

    const observer = () => {
      const text = rec.text.toString();
      if (text === last) {
        drawCursors();
        return;
      }
      load(text, true);
      check(text);
      drawCursors();
    };
    // The tab's document can be replaced while the editor is open (a rebuilt history): follow it.
    const follow = () => {
      const cur = fileStore.docFor(id);
      if (cur === rec) return;
      rec.text.unobserve(observer);
      rec.awareness.off("change", onAwareness);
      rec = cur;
      rec.text.observe(observer);
      rec.awareness.on("change", onAwareness);
      setShownRec(rec);
    };
    editor.on("update", () => {
      if (loading) return;
      follow();
      const next = mergeMarkdown(markdownOf(editor), rec.text.toString());
      last = next;
      applyDiskText(rec, next, null);
      sendCursor();
    });
    rec.text.observe(observer);

    const onClick = (e: MouseEvent) => {
      const a = (e.target as HTMLElement | null)?.closest?.("a");
      if (!a || !host.contains(a)) return;
      e.preventDefault();
      void followLink(a.getAttribute("href") ?? "", id, e.ctrlKey || e.metaKey);
    };
    host.addEventListener("click", onClick);
    editor.commands.focus();

    onCleanup(() => {
      generation++;
      host.removeEventListener("click", onClick);
      rec.text.unobserve(observer);
      rec.awareness.off("change", onAwareness);
      onBlur();
      if (richEditors.get(id) === editor) richEditors.delete(id);
      editor.destroy();
    });
  });

  return (
    <div class={"visual-editor" + (preferences.showRemoteCursors ? "" : " hide-remote-cursors")} data-testid="visual-editor">
      <Show when={preferences.showRemoteCursors && shownRec()} keyed>
        {(r) => <Presence rec={r} />}
      </Show>
      <Show when={warning() && !dismissed()}>
        <div class="fidelity-warning" role="alert">
          <span>{FIDELITY_WARNING}</span>
          <button type="button" onClick={() => setDismissed(true)}>Dismiss</button>
        </div>
      </Show>
      <div class="visual-editor-host" ref={host} />
    </div>
  );
}

// CodeMirror bound to a tab's text document. This module and the syntax modes are loaded on
// demand, when the first text tab shows, so the start-up script carries no editor code.
import { onCleanup, onMount, Show } from "solid-js";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from "@codemirror/view";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { defaultKeymap } from "@codemirror/commands";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { syntaxHighlighting, defaultHighlightStyle, indentOnInput, bracketMatching } from "@codemirror/language";
import * as Y from "yjs";
import { yCollab, yUndoManagerKeymap } from "y-codemirror.next";
import type { Tab } from "../stores/files";
import { preferences } from "../stores/preferences";
import { extensionOf } from "../lib/paths";
import type { TabDoc } from "../stores/live";
import { editors } from "./TextEditor";
import { Presence } from "./Presence";

// Syntax modes load on demand.
export async function languageFor(filename: string): Promise<Extension> {
  const ext = extensionOf(filename).slice(1);
  if (["js", "jsx", "ts", "tsx", "mjs", "cjs", "mts", "cts"].includes(ext)) {
    const { javascript } = await import("@codemirror/lang-javascript");
    return javascript({ jsx: true, typescript: ext.includes("ts") });
  }
  if (ext === "html" || ext === "htm") return (await import("@codemirror/lang-html")).html();
  if (ext === "css" || ext === "scss" || ext === "less") return (await import("@codemirror/lang-css")).css();
  if (ext === "json") return (await import("@codemirror/lang-json")).json();
  return (await import("@codemirror/lang-markdown")).markdown();
}

export default function BoundEditor(props: { tab: Tab; rec: TabDoc }) {
  let host!: HTMLDivElement;
  const language = new Compartment();
  onMount(() => {
    const id = props.tab.id;
    const rec = props.rec;
    // Local edits only: the binding adds its own origin; seeding and "disk" reloads are not undone.
    const undoManager = new Y.UndoManager(rec.text, { trackedOrigins: new Set() });
    const view = new EditorView({
      parent: host,
      state: EditorState.create({
        doc: rec.text.toString(),
        extensions: [
          lineNumbers(),
          highlightActiveLine(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          highlightSelectionMatches(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          keymap.of([...yUndoManagerKeymap, ...searchKeymap, ...defaultKeymap]),
          EditorView.lineWrapping,
          EditorView.contentAttributes.of({ "aria-label": `Editor for ${props.tab.filename}` }),
          language.of([]),
          yCollab(rec.text, rec.awareness, { undoManager }),
          // The binding never clears the cursor when the editor loses the focus.
          EditorView.domEventHandlers({
            blur: () => {
              if (rec.awareness.getLocalState()?.cursor != null) rec.awareness.setLocalStateField("cursor", null);
            },
          }),
        ],
      }),
    });
    if (!preferences.showRemoteCursors) host.classList.add("hide-remote-cursors");
    editors.set(id, { view, undoManager });
    void languageFor(props.tab.filename).then((l) => view.dispatch({ effects: language.reconfigure(l) }));
    view.focus();
    onCleanup(() => {
      editors.delete(id);
      undoManager.destroy();
      view.destroy();
    });
  });
  return (
    <div class="text-editor" ref={host} data-testid="text-editor">
      <Show when={preferences.showRemoteCursors}>
        <Presence rec={props.rec} />
      </Show>
    </div>
  );
}

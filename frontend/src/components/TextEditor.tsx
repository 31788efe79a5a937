// The text editor core app: CodeMirror bound to the tab's text document.
import { onCleanup, onMount } from "solid-js";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from "@codemirror/view";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import { defaultKeymap } from "@codemirror/commands";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { syntaxHighlighting, defaultHighlightStyle, indentOnInput, bracketMatching } from "@codemirror/language";
import * as Y from "yjs";
import { yCollab, yUndoManagerKeymap } from "y-codemirror.next";
import { fileStore, type Tab } from "../stores/files";
import { extensionOf } from "../lib/paths";

export interface EditorHandle {
  view: EditorView;
  undoManager: Y.UndoManager;
}
export const editors = new Map<string, EditorHandle>();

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

export function TextEditor(props: { tab: Tab }) {
  let host!: HTMLDivElement;
  const language = new Compartment();
  onMount(() => {
    const id = props.tab.id;
    const rec = fileStore.docFor(id);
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
          yCollab(rec.text, null, { undoManager }),
        ],
      }),
    });
    editors.set(id, { view, undoManager });
    void languageFor(props.tab.filename).then((l) => view.dispatch({ effects: language.reconfigure(l) }));
    view.focus();
    onCleanup(() => {
      editors.delete(id);
      undoManager.destroy();
      view.destroy();
    });
  });
  return <div class="text-editor" ref={host} data-testid="text-editor" />;
}

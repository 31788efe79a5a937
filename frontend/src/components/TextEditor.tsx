// The text editor core app: CodeMirror bound to the tab's text document.
import { createSignal, lazy, onMount, Show, Suspense } from "solid-js";
import type { EditorView } from "@codemirror/view";
import type * as Y from "yjs";
import { fileStore, type Tab } from "../stores/files";
import { docGeneration, initYDocForFile, type TabDoc } from "../stores/live";
import "./network.css";

export interface EditorHandle {
  view: EditorView;
  undoManager: Y.UndoManager;
}
export const editors = new Map<string, EditorHandle>();

// CodeMirror comes with the first text tab.
const BoundEditor = lazy(() => import("./CodeEditor"));

// The editor binds once the tab's document is open, and afresh when the document is rebuilt;
// until then the tab's text is shown as it is.
export function TextEditor(props: { tab: Tab }) {
  const [rec, setRec] = createSignal<{ rec: TabDoc; generation: number } | null>(null);
  const load = (generation: number) =>
    void initYDocForFile(props.tab.id, props.tab.path).then((r) => {
      if (docGeneration(props.tab.id) === generation && fileStore.tabById(props.tab.id)) setRec({ rec: r, generation });
    });
  onMount(() => load(docGeneration(props.tab.id)));
  let seen = docGeneration(props.tab.id);
  const current = () => {
    const g = docGeneration(props.tab.id);
    if (g !== seen) {
      seen = g;
      load(g);
    }
    const r = rec();
    return r && r.generation === g ? r : null;
  };
  const pending = () => <pre class="text-editor pending" data-testid="text-editor">{props.tab.content}</pre>;
  return (
    <Show when={current()} keyed fallback={pending()}>
      {(r) => (
        <Suspense fallback={pending()}>
          <BoundEditor tab={props.tab} rec={r.rec} />
        </Suspense>
      )}
    </Show>
  );
}

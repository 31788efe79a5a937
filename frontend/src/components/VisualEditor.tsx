// Visual Markdown: a rich-text editor over the tab's text. Each edit is merged back into the file's
// own text (only changed blocks take the editor's style) and written into the tab's text document
// as a character diff; changes of the document from elsewhere reload the editor.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { applyDiskText, fileStore, type Tab } from "../stores/files";
import { richEditors } from "./Toolbar";
import { followLink } from "../lib/links";
import { editorContent, FIDELITY_WARNING, markdownOf, mergeMarkdown, newEditor, prepare } from "../lib/visualMerge";

export default function VisualEditor(props: { tab: Tab }) {
  let host!: HTMLDivElement;
  const [warning, setWarning] = createSignal(false);
  const [dismissed, setDismissed] = createSignal(false);

  onMount(() => {
    const id = props.tab.id;
    let last = props.tab.content;
    let loading = false;
    let generation = 0;
    const editor = newEditor(host, editorContent(last), {
      attributes: { "aria-label": `Visual editor for ${props.tab.filename}`, role: "textbox", "aria-multiline": "true", class: "visual-editor-content" },
    });
    richEditors.set(id, editor);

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
    const docText = rec.text.toString();
    // The editor already holds this text's content when the tab's text is the document's.
    if (docText !== last && markdownOf(editor) !== docText) load(docText, false);
    last = docText;
    check(docText);

    const observer = () => {
      const text = rec.text.toString();
      if (text === last) return;
      load(text, true);
      check(text);
    };
    // The tab's document can be replaced while the editor is open (a rebuilt history): follow it.
    const follow = () => {
      const cur = fileStore.docFor(id);
      if (cur === rec) return;
      rec.text.unobserve(observer);
      rec = cur;
      rec.text.observe(observer);
    };
    editor.on("update", () => {
      if (loading) return;
      follow();
      const next = mergeMarkdown(markdownOf(editor), rec.text.toString());
      last = next;
      applyDiskText(rec, next, null);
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
      if (richEditors.get(id) === editor) richEditors.delete(id);
      editor.destroy();
    });
  });

  return (
    <div class="visual-editor" data-testid="visual-editor">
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

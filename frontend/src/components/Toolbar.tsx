// The formatting toolbar of Markdown and HTML tabs, the Plain/Visual switch, Ctrl+B, and the text
// editor app that shows the code editor, the visual Markdown editor or the HTML preview by mode.
import { Icon, type IconName } from "./Icon";
import { createSignal, lazy, Match, Show, Switch, Suspense } from "solid-js";
import type { EditorView } from "@codemirror/view";
import type { Editor } from "@tiptap/core";
import { TextEditor, editors } from "./TextEditor";
import { fileStore, type Tab } from "../stores/files";
import { preferences } from "../stores/preferences";
import { extensionContext } from "../extensions/context";
import { PreferenceToggle } from "./SettingToggle";
import "./toolbar.css";

const VisualEditor = lazy(() => import("./VisualEditor"));
const Preview = lazy(() => import("./Preview"));

// The rich-text editor of each tab in Visual mode.
export const richEditors = new Map<string, Editor>();

// ---------------------------------------------------------------------------------------------
// Plain mode

export function wrapSelection(view: EditorView, prefix: string, suffix: string, placeholder: string): void {
  const { state } = view;
  const sel = state.selection.main;
  const doc = state.doc;
  const beforeFrom = sel.from - prefix.length;
  const afterTo = sel.to + suffix.length;
  const selected = doc.sliceString(sel.from, sel.to);
  const userEvent = "input.type";
  if (beforeFrom >= 0 && afterTo <= doc.length && doc.sliceString(beforeFrom, sel.from) === prefix && doc.sliceString(sel.to, afterTo) === suffix) {
    view.dispatch({
      changes: [
        { from: beforeFrom, to: sel.from },
        { from: sel.to, to: afterTo },
      ],
      selection: { anchor: beforeFrom, head: beforeFrom + selected.length },
      userEvent,
    });
  } else if (selected.length >= prefix.length + suffix.length && selected.startsWith(prefix) && selected.endsWith(suffix) && prefix + suffix !== "") {
    const inner = selected.slice(prefix.length, selected.length - suffix.length);
    view.dispatch({ changes: { from: sel.from, to: sel.to, insert: inner }, selection: { anchor: sel.from, head: sel.from + inner.length }, userEvent });
  } else {
    const middle = selected || placeholder;
    const start = sel.from + prefix.length;
    view.dispatch({
      changes: { from: sel.from, to: sel.to, insert: prefix + middle + suffix },
      selection: { anchor: start, head: start + middle.length },
      userEvent,
    });
  }
  if (view.dom.isConnected) view.focus();
}

export function toggleLinePrefix(view: EditorView, prefix: string): void {
  const { state } = view;
  const sel = state.selection.main;
  const line = state.doc.lineAt(sel.from);
  if (line.text.startsWith(prefix)) {
    view.dispatch({ changes: { from: line.from, to: line.from + prefix.length }, userEvent: "input.type" });
  } else {
    view.dispatch({
      changes: { from: line.from, insert: prefix },
      selection: { anchor: sel.anchor + prefix.length, head: sel.head + prefix.length },
      userEvent: "input.type",
    });
  }
  if (view.dom.isConnected) view.focus();
}

// ---------------------------------------------------------------------------------------------
// The buttons

type Plain = { wrap: [string, string, string] } | { prefix: string };
interface ButtonDef {
  title: string;
  label: string;
  icon?: IconName;
  plain: Plain;
  visual: (e: Editor) => void;
}

const chain = (e: Editor) => e.chain().focus();
const BUTTONS: ButtonDef[] = [
  { title: "Bold (Ctrl+B)", label: "B", plain: { wrap: ["**", "**", "bold text"] }, visual: (e) => chain(e).toggleBold().run() },
  { title: "Italic", label: "I", plain: { wrap: ["*", "*", "italic text"] }, visual: (e) => chain(e).toggleItalic().run() },
  { title: "Strikethrough", label: "S", plain: { wrap: ["~~", "~~", "text"] }, visual: (e) => chain(e).toggleStrike().run() },
  { title: "Heading 1", label: "H1", plain: { prefix: "# " }, visual: (e) => chain(e).toggleHeading({ level: 1 }).run() },
  { title: "Heading 2", label: "H2", plain: { prefix: "## " }, visual: (e) => chain(e).toggleHeading({ level: 2 }).run() },
  { title: "Heading 3", label: "H3", plain: { prefix: "### " }, visual: (e) => chain(e).toggleHeading({ level: 3 }).run() },
  { title: "Inline Code", label: "<>", plain: { wrap: ["`", "`", "code"] }, visual: (e) => chain(e).toggleCode().run() },
  { title: "Code Block", label: "{}", plain: { wrap: ["```\n", "\n```", "code"] }, visual: (e) => chain(e).toggleCodeBlock().run() },
  { title: "Blockquote", label: "Quote", icon: "quote", plain: { prefix: "> " }, visual: (e) => chain(e).toggleBlockquote().run() },
  { title: "Bullet List", label: "•", plain: { prefix: "- " }, visual: (e) => chain(e).toggleBulletList().run() },
  { title: "Numbered List", label: "1.", plain: { prefix: "1. " }, visual: (e) => chain(e).toggleOrderedList().run() },
  {
    title: "Task List",
    label: "Task", icon: "task",
    plain: { prefix: "- [ ] " },
    visual: (e) => {
      const c = chain(e) as unknown as { toggleTaskList?: () => { run(): boolean } };
      if (c.toggleTaskList) c.toggleTaskList().run();
      else chain(e).insertContent("- [ ] ").run();
    },
  },
  { title: "Horizontal Rule", label: "—", plain: { wrap: ["\n---\n", "", ""] }, visual: (e) => chain(e).setHorizontalRule().run() },
];

function plainAction(view: EditorView, p: Plain): void {
  if ("wrap" in p) wrapSelection(view, p.wrap[0], p.wrap[1], p.wrap[2]);
  else toggleLinePrefix(view, p.prefix);
}

export function bold(tabId: string): boolean {
  const tab = fileStore.tabById(tabId);
  if (!tab) return false;
  const rich = tab.mode === "visual" ? richEditors.get(tabId) : undefined;
  if (rich) {
    BUTTONS[0].visual(rich);
    return true;
  }
  const ed = editors.get(tabId);
  if (!ed) return false;
  plainAction(ed.view, BUTTONS[0].plain);
  return true;
}

// Ctrl+B makes bold while a Markdown tab's editor has the focus; elsewhere it toggles the panels.
const focusedMarkdownTab = (): Tab | null => {
  const tab = fileStore.activeTab();
  if (!tab || tab.fileType !== "markdown") return null;
  const rich = tab.mode === "visual" ? richEditors.get(tab.id) : undefined;
  if (rich?.isFocused) return tab;
  return editors.get(tab.id)?.view.hasFocus ? tab : null;
};
extensionContext.registerShortcut({
  key: "b",
  ctrl: true,
  label: "Bold",
  category: "Edit",
  priority: 10,
  when: () => focusedMarkdownTab() !== null,
  handler: (e) => {
    const tab = focusedMarkdownTab();
    // The rich-text editor's own Mod-b would toggle it back.
    e.stopPropagation();
    if (tab) bold(tab.id);
  },
});

function LinkForm(props: { onDone: (url: string | null) => void }) {
  const [url, setUrl] = createSignal("");
  return (
    <form
      class="toolbar-link-form"
      onSubmit={(e) => {
        e.preventDefault();
        props.onDone(url().trim() || null);
      }}
    >
      <label>
        URL: <input ref={(el) => queueMicrotask(() => el.focus())} value={url()} onInput={(e) => setUrl(e.currentTarget.value)} onKeyDown={(e) => e.key === "Escape" && props.onDone(null)} />
      </label>
      <button type="submit">OK</button>
      <button type="button" onClick={() => props.onDone(null)}>Cancel</button>
    </form>
  );
}

export function Toolbar(props: { tab: Tab }) {
  const [asking, setAsking] = createSignal(false);
  const visual = () => props.tab.mode === "visual";
  const act = (b: ButtonDef) => {
    if (visual()) {
      const rich = richEditors.get(props.tab.id);
      if (rich) b.visual(rich);
      return;
    }
    const ed = editors.get(props.tab.id);
    if (ed) plainAction(ed.view, b.plain);
  };
  const link = (url: string | null) => {
    setAsking(false);
    if (!url) return;
    const rich = richEditors.get(props.tab.id);
    if (rich) chain(rich).extendMarkRange("link").setLink({ href: url }).run();
  };
  const setMode = (mode: Tab["mode"]) => fileStore.updateTab(props.tab.id, { mode });
  return (
    <div class="toolbar format-toolbar" role="toolbar" aria-label="Formatting">
      <Show when={props.tab.fileType === "markdown" && preferences.toolbarVisible}>
        {BUTTONS.map((b) => (
          <button type="button" title={b.title} aria-label={b.title} onMouseDown={(e) => e.preventDefault()} onClick={() => act(b)}>
            {b.icon ? <Icon name={b.icon} /> : b.label}
          </button>
        ))}
        <button
          type="button"
          title="Link"
          aria-label="Link"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => {
            if (visual()) setAsking(true);
            else {
              const ed = editors.get(props.tab.id);
              if (ed) wrapSelection(ed.view, "[", "](url)", "link text");
            }
          }}
        >
          <Icon name="link" />
        </button>
        <Show when={asking()}>
          <LinkForm onDone={link} />
        </Show>
      </Show>
      <div class="mode-switch" role="group" aria-label="Mode">
        <button type="button" aria-pressed={!visual()} onClick={() => setMode("edit")}>Plain</button>
        <button type="button" aria-pressed={visual()} onClick={() => setMode("visual")}>Visual</button>
      </div>
    </div>
  );
}

// The text editor app: Markdown and HTML tabs get the toolbar and their Visual mode.
export function TextEditorApp(props: { tab: Tab }) {
  const formatted = () => props.tab.fileType === "markdown" || props.tab.fileType === "html";
  return (
    <Show when={formatted()} fallback={<TextEditor tab={props.tab} />}>
      <div class="text-editor-app">
        <Toolbar tab={props.tab} />
        <Suspense fallback={<div class="loading">Loading…</div>}>
          <Switch fallback={<TextEditor tab={props.tab} />}>
            <Match when={props.tab.mode === "visual" && props.tab.fileType === "markdown"}>
              <VisualEditor tab={props.tab} />
            </Match>
            <Match when={props.tab.mode === "visual" && props.tab.fileType === "html"}>
              <Preview tab={props.tab} />
            </Match>
          </Switch>
        </Suspense>
      </div>
    </Show>
  );
}

// The text editor's settings groups (shown after the built-in groups).

export function TextEditorSettings() {
  return (
    <>
      <section aria-label="Collaboration & Sync">
        <h3>Collaboration & Sync</h3>
        <p class="hint">Text Editor</p>
        <PreferenceToggle label="Show Remote Cursors" description="See the cursor position of other users while collaborating in real-time." name="showRemoteCursors" />
      </section>
      <section aria-label="Text Editor Defaults">
        <h3>Text Editor Defaults</h3>
        <p class="hint">Text Editor</p>
        <PreferenceToggle label="Open Links in Split View" description="Automatically open clicked links in a new split pane. You can also use Ctrl/Cmd+Click to split temporarily." name="openLinksInSplitView" />
      </section>
    </>
  );
}

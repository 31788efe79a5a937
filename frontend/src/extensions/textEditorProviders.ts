// The text editor's history and clipboard providers: the Edit menu and the editing keys reach
// the active tab's editor through them, the code editor in Plain mode and the rich-text editor
// in Visual mode.
import type { ClipboardProvider, HistoryProvider } from "../stores/extensions";
import { fileStore } from "../stores/files";
import { editors } from "../components/TextEditor";
import { richEditors } from "../components/Toolbar";

const current = () => {
  const tab = fileStore.activeTab();
  if (!tab) return {};
  const rich = tab.mode === "visual" ? richEditors.get(tab.id) : undefined;
  return rich ? { rich } : { code: editors.get(tab.id) };
};

export const textHistory: HistoryProvider = {
  canUndo: () => {
    const { rich, code } = current();
    return rich ? rich.can().undo() : !!code?.undoManager.canUndo();
  },
  canRedo: () => {
    const { rich, code } = current();
    return rich ? rich.can().redo() : !!code?.undoManager.canRedo();
  },
  undo: () => {
    const { rich, code } = current();
    if (rich) rich.commands.undo();
    else code?.undoManager.undo();
  },
  redo: () => {
    const { rich, code } = current();
    if (rich) rich.commands.redo();
    else code?.undoManager.redo();
  },
};

const selection = (): string => {
  const { rich, code } = current();
  if (rich) {
    const { from, to } = rich.state.selection;
    return rich.state.doc.textBetween(from, to, "\n");
  }
  if (!code) return "";
  const { from, to } = code.view.state.selection.main;
  return code.view.state.sliceDoc(from, to);
};

// Without access to the system clipboard (a web view that refuses it) the editor's own command
// runs, with the focus in the editor.
async function viaCommand(command: "copy" | "cut" | "paste"): Promise<void> {
  const { rich, code } = current();
  if (rich) rich.commands.focus();
  else code?.view.focus();
  document.execCommand(command);
}

const insert = (text: string) => {
  const { rich, code } = current();
  if (rich) rich.chain().focus().insertContent(text).run();
  else if (code) {
    code.view.dispatch(code.view.state.replaceSelection(text));
    code.view.focus();
  }
};

export const textClipboard: ClipboardProvider = {
  canCopy: () => !!(current().rich || current().code),
  canCut: () => !!(current().rich || current().code),
  canPaste: () => !!(current().rich || current().code),
  canSelectAll: () => !!(current().rich || current().code),
  getSelection: selection,
  copy: async () => {
    try {
      await navigator.clipboard.writeText(selection());
    } catch {
      await viaCommand("copy");
    }
  },
  cut: async () => {
    const text = selection();
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      await viaCommand("cut");
      return;
    }
    insert("");
  },
  paste: async () => {
    let text: string;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      await viaCommand("paste");
      return;
    }
    insert(text);
  },
  selectAll: () => {
    const { rich, code } = current();
    if (rich) rich.chain().focus().selectAll().run();
    else if (code) {
      code.view.dispatch({ selection: { anchor: 0, head: code.view.state.doc.length } });
      code.view.focus();
    }
  },
};

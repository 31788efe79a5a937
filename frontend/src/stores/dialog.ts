// Which dialog is open; confirmations answer the label of the button pressed (null: cancelled).
import { createStore } from "solid-js/store";

export interface Confirm {
  title: string;
  message: string;
  buttons: { label: string; value: string; primary?: boolean; danger?: boolean }[];
  resolve: (value: string | null) => void;
}

export interface DialogState {
  confirm: Confirm | null;
  newFile: { folder: string | null; ext?: string; onCreated?: (path: string) => void } | null;
  createSpace: boolean;
  about: boolean;
  spaceProperties: string | null;
}

const [dialogs, setDialogs] = createStore<DialogState>({ confirm: null, newFile: null, createSpace: false, about: false, spaceProperties: null });

export function ask(title: string, message: string, buttons: Confirm["buttons"]): Promise<string | null> {
  return new Promise((resolve) => {
    setDialogs("confirm", {
      title,
      message,
      buttons,
      resolve: (v) => {
        setDialogs("confirm", null);
        resolve(v);
      },
    });
  });
}

export const dialogStore = { dialogs, setDialogs, ask };
export { dialogs, setDialogs };

// Transient notices.
import { createStore } from "solid-js/store";

export type ToastType = "info" | "success" | "warning" | "error";
export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  duration: number;
  action?: { label: string; run: () => void };
}

const [toasts, setToasts] = createStore<Toast[]>([]);
let counter = 0;

export function showToast(type: ToastType, message: string, duration = 5000, action?: Toast["action"]): string {
  const id = `toast-${++counter}`;
  setToasts((list) => [...list, { id, type, message, duration, action }]);
  setTimeout(() => dismissToast(id), duration);
  return id;
}

export function dismissToast(id: string): void {
  setToasts((list) => list.filter((t) => t.id !== id));
}

export const toastStore = { toasts, showToast, dismissToast };
export { toasts };

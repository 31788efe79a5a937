// A context menu at a point: the arrow keys move through its items, Enter or a click runs one,
// Escape, a click elsewhere or the loss of focus closes it.
import { For, onCleanup, onMount, Show } from "solid-js";

export interface MenuItem {
  label: string;
  action: () => void;
  disabled?: boolean;
  danger?: boolean;
}

export function ContextMenu(props: { x: number; y: number; items: MenuItem[]; label?: string; onClose: () => void }) {
  let menu!: HTMLDivElement;
  const buttons = () => Array.from(menu.querySelectorAll<HTMLButtonElement>("button:not(:disabled)"));
  const move = (step: number) => {
    const all = buttons();
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    all[(at + step + all.length) % all.length].focus();
  };
  onMount(() => {
    // Kept inside the window.
    const r = menu.getBoundingClientRect();
    menu.style.left = Math.max(0, Math.min(props.x, window.innerWidth - r.width - 4)) + "px";
    menu.style.top = Math.max(0, Math.min(props.y, window.innerHeight - r.height - 4)) + "px";
    requestAnimationFrame(() => buttons()[0]?.focus());
    const away = (e: MouseEvent) => {
      if (!menu.contains(e.target as Node)) props.onClose();
    };
    document.addEventListener("mousedown", away, true);
    onCleanup(() => document.removeEventListener("mousedown", away, true));
  });
  return (
    <div
      ref={menu}
      class="context-menu"
      role="menu"
      aria-label={props.label ?? "Context menu"}
      style={{ left: props.x + "px", top: props.y + "px" }}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown") move(1);
        else if (e.key === "ArrowUp") move(-1);
        else if (e.key === "Home") buttons()[0]?.focus();
        else if (e.key === "End") buttons().at(-1)?.focus();
        else if (e.key === "Escape" || e.key === "Tab") props.onClose();
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
      onFocusOut={(e) => {
        if (!menu.contains(e.relatedTarget as Node | null)) props.onClose();
      }}
    >
      <For each={props.items}>
        {(item) => (
          <button
            role="menuitem"
            class={item.danger ? "danger" : ""}
            disabled={item.disabled}
            onClick={() => {
              props.onClose();
              item.action();
            }}
          >
            {item.label}
          </button>
        )}
      </For>
      <Show when={props.items.length === 0}>
        <span class="hint">Nothing to do here</span>
      </Show>
    </div>
  );
}

// A modal dialog: it takes the focus, keeps Tab inside and closes on Escape.
import { onCleanup, onMount, type JSX } from "solid-js";

let counter = 0;

export function Dialog(props: { title: string; onClose?: () => void; children: JSX.Element; class?: string }) {
  let box!: HTMLDivElement;
  const titleId = `dialog-title-${++counter}`;
  let previous: Element | null = null;
  const focusables = () =>
    Array.from(
      box.querySelectorAll<HTMLElement>('button:not([disabled]), input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])'),
    );
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onClose?.();
    } else if (e.key === "Tab") {
      const list = focusables();
      if (list.length === 0) {
        e.preventDefault();
        box.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      if (e.shiftKey && (document.activeElement === first || !box.contains(document.activeElement))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (document.activeElement === last || !box.contains(document.activeElement))) {
        e.preventDefault();
        first.focus();
      }
    }
  };
  onMount(() => {
    previous = document.activeElement;
    const list = focusables();
    (list.find((el) => el.tagName === "INPUT") ?? list[0] ?? box).focus();
  });
  onCleanup(() => {
    if (previous instanceof HTMLElement && document.contains(previous)) previous.focus();
  });
  return (
    <div class="overlay">
      <div
        class={"dialog " + (props.class ?? "")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabindex="-1"
        ref={box}
        onKeyDown={onKey}
      >
        <h2 id={titleId}>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

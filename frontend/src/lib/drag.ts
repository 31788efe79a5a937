// Follows the pointer from a press on `e`'s element until it is let go, calling `move` with each
// pointer position's x (a divider being dragged).
export function followPointer(e: PointerEvent & { currentTarget: HTMLElement }, move: (clientX: number) => void): void {
  e.preventDefault();
  const el = e.currentTarget;
  el.setPointerCapture(e.pointerId);
  const onMove = (ev: PointerEvent) => move(ev.clientX);
  const up = () => {
    el.removeEventListener("pointermove", onMove);
    el.removeEventListener("pointerup", up);
  };
  el.addEventListener("pointermove", onMove);
  el.addEventListener("pointerup", up);
}

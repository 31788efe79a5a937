// Start-up work that the first frame does not need waits until that frame is drawn, so the window
// shows the splash as soon as the page is parsed. A page that draws no frames (hidden, or no
// renderer) goes on after 100 ms.
export function afterFirstFrame(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  if (typeof requestAnimationFrame !== "undefined") requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, 100);
}

// One console line after start-up with the first contentful paint and the first frame after the
// root mounted (both in ms from navigation start, with the time origin), read by the size and
// paint benchmark from the shell's console output.
export function reportStartupPaint(): void {
  if (typeof performance === "undefined" || typeof requestAnimationFrame === "undefined") return;
  performance.mark("vorn-root-mounted");
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const frame = performance.now();
      const line = (fcp: number | null) =>
        console.debug(`[PERF] fcp=${fcp === null ? "none" : fcp.toFixed(1)} frame=${frame.toFixed(1)} origin=${performance.timeOrigin.toFixed(1)}`);
      const found = performance.getEntriesByName("first-contentful-paint")[0];
      if (found) return line(found.startTime);
      if (typeof PerformanceObserver === "undefined") return line(null);
      let done = false;
      const finish = (v: number | null) => {
        if (!done) {
          done = true;
          line(v);
        }
      };
      try {
        const obs = new PerformanceObserver((list) => {
          const e = list.getEntriesByName("first-contentful-paint")[0];
          if (e) {
            obs.disconnect();
            finish(e.startTime);
          }
        });
        obs.observe({ type: "paint", buffered: true });
      } catch {
        finish(null);
      }
      setTimeout(() => finish(null), 3000);
    }),
  );
}

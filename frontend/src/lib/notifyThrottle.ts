// Failed sync notifications: the first shows at once; further failures within the next 5 s are
// counted and shown as one toast.
export type Verb = "saved" | "created" | "deleted" | "renamed" | "changed outside Vorn";

export interface ToastSink {
  (type: "error" | "warning", message: string, duration: number): void;
}

export const WINDOW_MS = 5000;

export class NotifyThrottle {
  private windowEnd = 0;
  private counted = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private toast: ToastSink,
    private now: () => number = Date.now,
  ) {}

  failed(verb: Verb, relativePath: string, error: string): void {
    const t = this.now();
    if (t < this.windowEnd) {
      this.counted++;
      return;
    }
    this.windowEnd = t + WINDOW_MS;
    this.counted = 0;
    this.toast(
      "error",
      `"${relativePath}" was ${verb} here, but the change did not reach your other devices: ${error}`,
      10000,
    );
    this.timer = setTimeout(() => this.flush(), WINDOW_MS);
  }

  private flush(): void {
    this.timer = null;
    if (this.counted > 0) {
      const n = this.counted;
      this.toast(
        "error",
        `${n} further change${n === 1 ? "" : "s"} did not reach your other devices. The log has the full list.`,
        10000,
      );
    }
    this.counted = 0;
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
  }
}

// What a tab does when its file changes on disk.
export type Persistence = "host" | "immediate" | "deferred";
export type DiskAction = "nothing" | "notify" | "reload-notify" | "ask" | "reload";

export interface DiskChange {
  policy: Persistence;
  diskText: string | null; // null: the file could not be read
  content: string;
  savedContent: string;
  syncActive: boolean;
  liveDocument: boolean;
}

export function decide(c: DiskChange): DiskAction {
  if (c.policy === "host") {
    if (c.diskText !== null && c.diskText === c.savedContent) return "nothing";
    if (!c.syncActive) return "ask";
    return c.liveDocument ? "notify" : "reload-notify";
  }
  if (c.diskText === null || c.diskText === c.content || c.diskText === c.savedContent) return "nothing";
  if (c.policy === "deferred" && c.syncActive) return "reload-notify";
  return "reload";
}

// The decision made first as if sync were off; sync is asked only when that is not "nothing".
export async function decideAsking(c: Omit<DiskChange, "syncActive">, syncActive: () => Promise<boolean>) {
  const first = decide({ ...c, syncActive: false });
  if (first === "nothing") return first;
  return decide({ ...c, syncActive: await syncActive() });
}

// The other people in a document: avatars at the top right of the editor, and who is typing.
import { createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { PresenceView, type PeerPresence } from "../lib/liveDoc";
import type { TabDoc } from "../stores/live";

export function Presence(props: { rec: TabDoc }) {
  const view = new PresenceView(props.rec);
  const [peers, setPeers] = createSignal<PeerPresence[]>([]);
  onMount(() => {
    const refresh = () => setPeers(view.peers());
    props.rec.awareness.on("change", refresh);
    // "typing…" ends 3 s after the last change even when nothing else happens.
    const t = setInterval(refresh, 500);
    refresh();
    onCleanup(() => {
      clearInterval(t);
      props.rec.awareness.off("change", refresh);
    });
  });
  const typing = () => peers().filter((p) => p.typing);
  return (
    <Show when={peers().length > 0}>
      <div class="presence" aria-label="People in this file">
        <Show when={typing().length > 0}>
          <span class="typing">{typing().map((p) => p.user.name).join(", ") + " typing…"}</span>
        </Show>
        <For each={peers()}>
          {(p) => (
            <span class="avatar" title={p.user.name} aria-label={p.user.name} style={{ background: p.user.color }}>
              {(p.user.name || "?").slice(0, 1).toUpperCase()}
            </span>
          )}
        </For>
      </div>
    </Show>
  );
}

// Discover Devices, the PIN check of pairing, an incoming space offer, and the Network Radar.
import { Icon } from "./Icon";
import { createResource, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import "./network.css";
import { Dialog } from "./Dialog";
import type { DiscoveredPeer } from "../lib/commands";
import { activeSpace } from "../stores/spaces";
import { setUi, ui } from "../stores/ui";
import { profile } from "../stores/identity";
import { pickFolder } from "./Screens";
import {
  acceptOffer,
  answerPin,
  connect,
  declineOffer,
  disconnect,
  formatPin,
  formatSize,
  offerTargetPath,
  peerName,
  peerPlacement,
  radarColour,
  radarName,
  scan,
  shareDisabled,
  stop,
  syncStore,
  type SpaceOffer,
} from "../stores/sync";

const s = syncStore.state;

// A peer's box in the field (the CSS gives it this size).
const PEER_BOX = { w: 120, h: 76 };

function PeerNode(props: { peer: DiscoveredPeer; index: number; width: number; clear: { w: number; h: number }; onShare: (p: DiscoveredPeer) => void }) {
  const connected = () => s.connectedPeers.includes(props.peer.peer_id);
  const trusted = () => s.trustedPeers.includes(props.peer.peer_id);
  const connecting = () => s.connectingPeers.includes(props.peer.peer_id);
  const pos = () => peerPlacement(props.index, props.width, props.clear);
  const label = () => {
    if (connected()) return "Disconnect";
    if (connecting()) return "Connecting...";
    if (shareDisabled()) return "Waiting...";
    return trusted() ? "Sync" : "Share Space";
  };
  const click = () => {
    if (connected()) void disconnect(props.peer);
    else props.onShare(props.peer);
  };
  return (
    <li
      class={"peer-node" + (connected() ? " connected" : trusted() ? " trusted" : "")}
      data-peer-id={props.peer.peer_id}
      style={{ transform: `translate(${pos().x}px, ${pos().y}px)` }}
    >
      <span class="peer-name">{peerName(props.peer)}</span>
      <Show when={connected() || trusted()}>
        <span class="peer-state">{connected() ? "connected" : "trusted"}</span>
      </Show>
      <button disabled={connecting() || (!connected() && shareDisabled())} onClick={click}>
        {label()}
      </button>
    </li>
  );
}

export function DiscoverDevices() {
  const [asking, setAsking] = createSignal<DiscoveredPeer | null>(null);
  const [width, setWidth] = createSignal(640);
  const [self, setSelf] = createSignal({ w: 120, h: 32 });
  let field!: HTMLDivElement;
  let selfNode!: HTMLDivElement;
  onMount(() => {
    const measure = () => {
      setWidth(field?.clientWidth || 640);
      if (selfNode?.offsetWidth) setSelf({ w: selfNode.offsetWidth, h: selfNode.offsetHeight });
    };
    // The device's name arrives later and changes the box's size.
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(selfNode);
    onCleanup(() => observer?.disconnect());
    measure();
    window.addEventListener("resize", measure);
    onCleanup(() => window.removeEventListener("resize", measure));
  });
  const close = () => {
    if (asking()) setAsking(null);
    else setUi("peerDiscoveryOpen", false);
  };
  const share = (p: DiscoveredPeer) => {
    if (!s.trustedPeers.includes(p.peer_id) && activeSpace()) setAsking(p);
    else void connect(p);
  };
  return (
    <Dialog title="Discover Devices" onClose={close} class="discover">
      <p class="discover-header">{activeSpace() ? `Ready to share: ${activeSpace()!.name}` : "Waiting to join a space"}</p>
      <div class="discover-field" ref={field}>
        <div class="self-node" ref={selfNode}>{s.deviceName ?? "This Device"}</div>
        <ul class="peer-list" aria-label="Discovered devices">
          <For each={s.discoveredPeers}>{(p, i) => <PeerNode peer={p} index={i()} width={width()} clear={{ w: (self().w + PEER_BOX.w) / 2, h: (self().h + PEER_BOX.h) / 2 }} onShare={share} />}</For>
        </ul>
      </div>
      <Show when={s.message}>
        <p class="error" role="alert">{s.message}</p>
      </Show>
      <div class="buttons">
        <Show when={s.scanning || s.syncActive}>
          <button disabled={s.busy !== null} onClick={() => void stop()}>
            {s.busy === "stopping" ? "STOPPING..." : "STOP"}
          </button>
        </Show>
        <button class="primary" disabled={s.busy !== null} onClick={() => void scan()}>
          {s.busy === "starting" ? "STARTING..." : "SCAN"}
        </button>
        <button onClick={() => setUi("peerDiscoveryOpen", false)}>Close</button>
      </div>
      <Show when={asking()}>
        {(p) => (
          <div class="share-question" role="alertdialog" aria-labelledby="share-title" aria-describedby="share-text">
            <h3 id="share-title">Share Workspace?</h3>
            <p id="share-text">
              {`You are currently working in "${activeSpace()?.name ?? ""}". Do you want to share this workspace and its files with ${peerName(p())}?`}
            </p>
            <div class="buttons">
              <button onClick={() => setAsking(null)}>Cancel</button>
              <button
                class="primary"
                onClick={() => {
                  const peer = p();
                  setAsking(null);
                  void connect(peer);
                }}
              >
                Share Space
              </button>
            </div>
          </div>
        )}
      </Show>
    </Dialog>
  );
}

export function PinDialog() {
  return (
    <Show when={s.pendingPin}>
      {(pin) => (
        <Dialog title="Verify Connection" onClose={() => void answerPin(false)}>
          <p>
            Connecting to <strong>{pin().short_name}</strong>
          </p>
          <p class="pin" data-testid="pin">{formatPin(pin().pin)}</p>
          <p>Confirm this PIN matches on the other device</p>
          <div class="buttons">
            <button class="danger" onClick={() => void answerPin(false)}>Reject</button>
            <button class="primary" onClick={() => void answerPin(true)}>Confirm</button>
          </div>
        </Dialog>
      )}
    </Show>
  );
}

function OfferBody(props: { offer: SpaceOffer }) {
  const [target] = createResource(() => props.offer, offerTargetPath);
  const [busy, setBusy] = createSignal(false);
  const from = () => {
    const p = s.discoveredPeers.find((x) => x.peer_id === props.offer.peer_id);
    return p ? peerName(p) : props.offer.short_name;
  };
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };
  const chooseLocation = async () => {
    const folder = await pickFolder(`Choose location for "${props.offer.space_name}"`);
    if (!folder) return;
    await acceptOffer(props.offer, folder.replace(/[\\/]+$/, "") + "/" + props.offer.space_name);
  };
  const n = () => props.offer.file_count ?? 0;
  return (
    <>
      <p>
        <strong>{from()}</strong> wants to share the workspace <strong>{props.offer.space_name}</strong> with you.
      </p>
      <div class="offer-card">
        <Icon name="folder" size={32} class="offer-icon" />
        <div>
          <div class="offer-name">{props.offer.space_name}</div>
          <div class="offer-meta">{`${n()} ${n() === 1 ? "file" : "files"} · ${formatSize(props.offer.total_size ?? 0)}`}</div>
        </div>
      </div>
      <p class="offer-target">
        Will be created at: <code>{target() ?? ""}</code>
      </p>
      <div class="buttons">
        <button disabled={busy()} onClick={() => void run(() => declineOffer(props.offer))}>Decline</button>
        <button disabled={busy()} onClick={() => void run(chooseLocation)}>Choose Location...</button>
        <button class="primary" disabled={busy() || target.loading} onClick={() => void run(() => acceptOffer(props.offer, target() ?? ""))}>
          Accept
        </button>
      </div>
    </>
  );
}

export function IncomingSpace() {
  return (
    <Show when={s.pendingOffer} keyed>
      {(offer) => (
        <Dialog title="Incoming Space" onClose={() => void declineOffer(offer)}>
          <OfferBody offer={offer} />
        </Dialog>
      )}
    </Show>
  );
}

export function NetworkRadar() {
  const [open, setOpen] = createSignal(true);
  const count = () => s.connectedPeers.length + 1;
  return (
    <section class="network-radar" aria-label="Network Radar">
      <header class="section-head">
        <span>Network Radar</span>
        <span class="count" title="Active peers and you">{count()}</span>
        <button aria-expanded={open()} aria-label={open() ? "Collapse Network Radar" : "Expand Network Radar"} title={open() ? "Collapse Network Radar" : "Expand Network Radar"} onClick={() => setOpen(!open())}>
          <Icon name={open() ? "chevronDown" : "chevronRight"} />
        </button>
      </header>
      <Show when={open()}>
        <ul>
          <li>
            <span class="dot" style={{ background: profile().color }} /> {profile().name} <span class="muted">you</span>
          </li>
          <For each={s.discoveredPeers} fallback={<li class="muted">Waiting for peers…</li>}>
            {(p) => (
              <li>
                <span class="dot" style={{ background: radarColour(p.peer_id) }} /> {radarName(p)}
                <Show when={!s.connectedPeers.includes(p.peer_id)}>
                  <span class="muted"> nearby</span>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </section>
  );
}

// Everything of this file that lies over the layout.
export function NetworkDialogs() {
  return (
    <>
      <Show when={ui.peerDiscoveryOpen}>
        <DiscoverDevices />
      </Show>
      <PinDialog />
      <IncomingSpace />
    </>
  );
}

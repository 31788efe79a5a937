// The Profile settings: the handle peers see, setting or changing it, and resetting the identity.
import { createEffect, createSignal, on, Show } from "solid-js";
import { errorText } from "../lib/errors";
import { ask } from "../stores/dialog";
import { userIdentityStore } from "../stores/identity";

export function ProfileSettings() {
  const identity = () => userIdentityStore.state.identity;
  const [handle, setHandle] = createSignal("");
  const [label, setLabel] = createSignal(identity()?.label ?? "");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  // The field follows the stored label whenever that changes (loaded, saved, reset).
  createEffect(on(() => identity()?.label ?? "", (l) => setLabel(l)));
  const changed = () => label().trim() !== (identity()?.label ?? "");

  const save = async () => {
    if (!changed() || busy()) return;
    setBusy(true);
    setError("");
    try {
      await userIdentityStore.updateIdentityLabel(label().trim());
    } catch (e) {
      setError(errorText(e, "Failed to update label"));
    } finally {
      setBusy(false);
    }
  };
  const register = async () => {
    setError("");
    try {
      await userIdentityStore.registerIdentity(handle());
      setHandle("");
    } catch (e) {
      setError(errorText(e, "Failed to set the handle"));
    }
  };
  const reset = async () => {
    const answer = await ask(
      "Reset Identity",
      "Your identity is deleted from this device. Peers that know you will not recognise this device as you any more.",
      [
        { label: "Cancel", value: "cancel" },
        { label: "Yes, delete my identity", value: "reset", danger: true },
      ],
    );
    if (answer !== "reset") return;
    setError("");
    try {
      await userIdentityStore.resetIdentity();
    } catch (e) {
      setError(errorText(e, "Failed to reset the identity"));
    }
  };

  return (
    <section aria-label="Profile">
      <h3>Profile</h3>
      <Show
        when={identity()}
        fallback={
          <div>
            <p>No handle set</p>
            <input aria-label="Handle" placeholder="Name or email (optional)..." value={handle()} onInput={(e) => setHandle(e.currentTarget.value)} />
            <button onClick={() => void register()}>Set Handle</button>
          </div>
        }
      >
        {(id) => (
          <div>
            <label class="setting">
              <span>
                <strong>Display Name / Handle</strong>
              </span>
              <input
                aria-label="Display Name / Handle"
                value={label()}
                onInput={(e) => setLabel(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") void save();
                }}
              />
              <Show when={changed()}>
                <button class="primary" disabled={busy()} onClick={() => void save()}>
                  Save
                </button>
              </Show>
            </label>
            <p>
              <span class="dot" style={{ background: userIdentityStore.profile().color }} /> {userIdentityStore.profile().name}
            </p>
            <p class="hint">{id().is_anonymous ? "Anonymous — enter a display name above to identify yourself to peers" : id().user_id.slice(0, 20) + "…"}</p>
            <Show when={!id().is_anonymous}>
              <div class="danger-zone" aria-label="Danger Zone" role="group">
                <h4>Danger Zone</h4>
                <button class="danger" onClick={() => void reset()}>
                  Reset Identity
                </button>
              </div>
            </Show>
          </div>
        )}
      </Show>
      <Show when={error()}>
        <p class="error" role="alert">
          {error()}
        </p>
      </Show>
    </section>
  );
}

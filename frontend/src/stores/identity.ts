// The person's identity and the profile shown to peers.
import { createStore } from "solid-js/store";
import * as cmd from "../lib/commands";
import { inShell } from "../shell/core";
import { profileOf } from "../lib/profile";

const [state, setState] = createStore<{ identity: cmd.UserIdentity | null; loaded: boolean }>({
  identity: null,
  loaded: false,
});

export async function loadIdentity(): Promise<void> {
  try {
    if (inShell()) setState("identity", await cmd.getUserIdentity());
  } catch (e) {
    console.error("could not load the identity:", e);
  } finally {
    setState("loaded", true);
  }
}

export async function registerIdentity(input: string | null): Promise<void> {
  setState("identity", await cmd.registerUserIdentity(input && input.trim() ? input.trim() : null));
}

export async function resetIdentity(): Promise<void> {
  await cmd.resetUserIdentity();
  setState("identity", null);
}

export async function updateIdentityLabel(label: string): Promise<void> {
  setState("identity", await cmd.updateUserIdentityLabel(label));
}

export const profile = () => profileOf(state.identity);

export const userIdentityStore = { state, loadIdentity, registerIdentity, resetIdentity, updateIdentityLabel, profile };

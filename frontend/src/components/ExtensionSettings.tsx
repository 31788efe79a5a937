// What extensions add to the chrome: their title-bar buttons, their settings groups and panels,
// and the relay panel above a group whose id is "network".
import { createSignal, For, Show } from "solid-js";
import { Dynamic } from "solid-js/web";
import { call } from "../lib/commands";
import { errorText } from "../lib/errors";
import { preferences, setPreference } from "../stores/preferences";
import { extensionContext, extensionSettingsStore } from "../extensions/context";
import { RELAY_GROUP_ID, settingsGroups, settingsPanels, titlebarButtons, type SettingDef, type SettingsGroup } from "../extensions/contributions";

export function TitlebarButtons(props: { position: "left" | "right" }) {
  return (
    <div class={"ext-titlebar " + props.position}>
      <For each={titlebarButtons(props.position)}>
        {(b) => (
          <Show
            when={!b.component}
            fallback={<Dynamic component={b.component!} />}
          >
            <button
              data-extension={b.extensionId}
              title={b.title ?? b.label}
              aria-label={b.title ?? b.label ?? b.id}
              onClick={() => {
                if (b.onClick) void b.onClick();
                else if (b.command) void extensionContext.executeCommand(b.command);
              }}
            >
              {b.icon ?? b.label ?? b.id}
            </button>
          </Show>
        )}
      </For>
    </div>
  );
}

export function RelayPanel() {
  const [typed, setTyped] = createSignal(preferences.customRelayUrl && preferences.customRelayUrl !== "https://" ? preferences.customRelayUrl : "");
  const [testing, setTesting] = createSignal(false);
  const [result, setResult] = createSignal<{ ok: boolean; text: string } | null>(null);
  const on = () => preferences.customRelayUrl !== null;
  const commit = (text: string) => {
    const url = text.trim();
    setPreference("customRelayUrl", url);
    call<null>("set_custom_relay_url", { url }).catch((e) => console.error("[relay] could not set the relay address:", e));
  };
  const test = async () => {
    const url = (preferences.customRelayUrl ?? "").trim();
    if (testing() || url === "") return;
    setTesting(true);
    setResult(null);
    try {
      await call<boolean>("test_relay_connection", { url });
      setResult({ ok: true, text: "Connection successful!" });
    } catch (e) {
      setResult({ ok: false, text: errorText(e, "unknown error") });
    } finally {
      setTesting(false);
    }
  };
  return (
    <div class="relay-panel">
      <p>Configure how your data syncs securely when peers are offline.</p>
      <label class="setting">
        <span>
          <strong>Use Custom Relay Server</strong>
          <span class="description">Route your encrypted offline data to your own infrastructure.</span>
        </span>
        <input
          type="checkbox"
          role="switch"
          checked={on()}
          onChange={(e) => setPreference("customRelayUrl", e.currentTarget.checked ? typed().trim() || "https://" : null)}
        />
      </label>
      <Show when={on()}>
        <label class="setting">
          <strong>Relay Server URL</strong>
          <input
            value={preferences.customRelayUrl ?? ""}
            onInput={(e) => setTyped(e.currentTarget.value)}
            onKeyDown={(e) => e.key === "Enter" && commit(e.currentTarget.value)}
            onBlur={(e) => commit(e.currentTarget.value)}
          />
        </label>
        <button disabled={testing() || (preferences.customRelayUrl ?? "").trim() === ""} onClick={() => void test()}>
          {testing() ? "Testing..." : "Test Connection"}
        </button>
        <Show when={result()}>
          {(r) => (
            <p class={r().ok ? "success" : "error"} role="status">
              {r().text}
            </p>
          )}
        </Show>
      </Show>
    </div>
  );
}

function Setting(props: { extensionId: string; setting: SettingDef; version: number; bump: () => void }) {
  const value = () => {
    void props.version;
    if (props.setting.preference) return preferences[props.setting.preference];
    const stored = extensionSettingsStore.getSettings(props.extensionId);
    return stored && props.setting.id in stored ? stored[props.setting.id] : props.setting.default;
  };
  const set = (v: unknown) => {
    if (props.setting.preference) {
      setPreference(props.setting.preference, v as never);
      return;
    }
    extensionSettingsStore.updateSettings(props.extensionId, { [props.setting.id]: v });
    props.bump();
  };
  const text = () => (
    <span>
      <strong>{props.setting.label}</strong>
      <Show when={props.setting.description}>
        <span class="description">{props.setting.description}</span>
      </Show>
    </span>
  );
  switch (props.setting.type) {
    case "toggle":
      return (
        <label class="setting">
          {text()}
          <input type="checkbox" role="switch" checked={value() === true} onChange={(e) => set(e.currentTarget.checked)} />
        </label>
      );
    case "select":
      return (
        <label class="setting">
          {text()}
          <select value={String(value() ?? "")} onChange={(e) => set(e.currentTarget.value)}>
            <For each={props.setting.options ?? []}>{(o) => <option value={o.value}>{o.label}</option>}</For>
          </select>
        </label>
      );
    case "folder":
      return (
        <div class="setting">
          {text()}
          <span class="path">{typeof value() === "string" ? (value() as string) : ""}</span>
          <button
            aria-label={`Choose ${props.setting.label}`}
            onClick={async () => {
              const { pickFolder } = await import("./Screens");
              const f = await pickFolder();
              if (f) set(f);
            }}
          >
            Choose...
          </button>
        </div>
      );
    default:
      return null;
  }
}

function Group(props: { group: SettingsGroup }) {
  const [version, setVersion] = createSignal(0);
  return (
    <section aria-label={props.group.title ?? props.group.id} class="ext-settings-group" data-extension={props.group.extensionId}>
      <h3>
        {props.group.title ?? props.group.id} <span class="contributor">{props.group.extensionName}</span>
      </h3>
      <Show when={props.group.id === RELAY_GROUP_ID}>
        <RelayPanel />
      </Show>
      <For each={props.group.settings ?? []}>
        {(s) => <Setting extensionId={props.group.extensionId} setting={s} version={version()} bump={() => setVersion((n) => n + 1)} />}
      </For>
    </section>
  );
}

// The groups and panels extensions add, after the built-in groups.
export function ExtensionSettingsGroups() {
  return (
    <>
      <For each={settingsGroups()}>{(g) => <Group group={g} />}</For>
      <For each={settingsPanels()}>
        {(p) => (
          <Show when={p.component}>
            <section aria-label={p.title ?? p.id} class="ext-settings-panel" data-extension={p.extensionId}>
              <h3>
                {p.title ?? p.id} <span class="contributor">{p.extensionName}</span>
              </h3>
              <Dynamic component={p.component!} />
            </section>
          </Show>
        )}
      </For>
    </>
  );
}

import type { JSX } from "solid-js";
import { preferences, setPreference, type Preferences } from "../stores/preferences";

// One row of the settings screens: its label and description, then its control.
export function SettingRow(props: { label: string; description: string; children: JSX.Element }) {
  return (
    <label class="setting">
      <span>
        <strong>{props.label}</strong>
        <span class="description">{props.description}</span>
      </span>
      {props.children}
    </label>
  );
}

// One on/off row of the settings screens.
export function Toggle(props: { label: string; description: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <SettingRow label={props.label} description={props.description}>
      <input type="checkbox" role="switch" checked={props.checked} onChange={(e) => props.onChange(e.currentTarget.checked)} />
    </SettingRow>
  );
}

// The preferences that are on or off.
type OnOff = { [K in keyof Preferences]: Preferences[K] extends boolean ? K : never }[keyof Preferences];

// An on/off row bound to one of the person's preferences; `then` runs after each change.
export function PreferenceToggle(props: { label: string; description: string; name: OnOff; then?: () => void }) {
  return (
    <Toggle
      label={props.label}
      description={props.description}
      checked={preferences[props.name]}
      onChange={(v) => {
        setPreference(props.name, v);
        props.then?.();
      }}
    />
  );
}

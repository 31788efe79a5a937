// The Trash panel, its row in the sidebar and its settings group.
import { Icon } from "./Icon";
import { For, Show } from "solid-js";
import { Dialog } from "./Dialog";
import { SettingRow } from "./SettingToggle";
import { activeSpace } from "../stores/spaces";
import {
  AGE_CHOICES,
  detailLine,
  entryName,
  retentionLine,
  retentionSizeText,
  SIZE_CHOICES,
  trashStore,
  type TrashEntry,
} from "../stores/trash";

export function TrashRow() {
  return (
    <section aria-label="Trash" class="trash-section">
      <button class="trash-row" title="Open the Trash" onClick={() => trashStore.setPanelOpen(true)}>
        <Icon name="trash" /> Trash <span class="count">{trashStore.state.entries.length}</span>
      </button>
    </section>
  );
}

function Row(props: { entry: TrashEntry; spacePath: string }) {
  const name = () => entryName(props.entry) ?? "Unreadable entry";
  return (
    <li class="trash-entry" data-id={props.entry.id}>
      <Icon name={props.entry.kind === "folder" ? "folder" : "file"} />
      <span class="trash-text">
        <strong class="name">{name()}</strong>
        <span class="detail">{detailLine(props.entry)}</span>
      </span>
      <Show when={props.entry.original}>
        <button aria-label={`Restore ${name()}`} onClick={() => void trashStore.restoreFromTrash(props.spacePath, props.entry.id)}>
          Restore
        </button>
      </Show>
      <button aria-label={`Delete forever ${name()}`} class="danger" onClick={() => void trashStore.deleteFromTrashForever(props.spacePath, props.entry.id)}>
        Delete forever
      </button>
    </li>
  );
}

export function TrashPanel() {
  const close = () => trashStore.setPanelOpen(false);
  const entries = () => trashStore.state.entries;
  return (
    <Dialog title="Trash" onClose={close} class="trash-panel">
      <p class="retention">{retentionLine(trashStore.state.retention)}</p>
      <button class="close-x" aria-label="Close the Trash" onClick={close}>
        ×
      </button>
      <Show
        when={entries().length > 0}
        fallback={
          <div class="trash-empty">
            <p>The Trash is empty.</p>
            <p class="hint">What is deleted from this space, here or on your other devices, is kept here.</p>
          </div>
        }
      >
        <ul class="trash-list" aria-label="Deleted items">
          <For each={entries()}>{(e) => <Row entry={e} spacePath={activeSpace()?.path ?? ""} />}</For>
        </ul>
      </Show>
      <div class="buttons">
        <button
          class="danger"
          disabled={entries().length === 0}
          onClick={() => {
            const s = activeSpace();
            if (s) void trashStore.emptyTrash(s.path);
          }}
        >
          Empty Trash
        </button>
        <button onClick={close}>Close</button>
      </div>
    </Dialog>
  );
}

// A value set from elsewhere that none of the choices matches is shown as one more choice.
function Choice(props: {
  label: string;
  description: string;
  value: number;
  choices: [string, number][];
  format: (v: number) => string;
  onChange: (v: number) => void;
}) {
  const all = (): [string, number][] =>
    props.choices.some(([, v]) => v === props.value) ? props.choices : [...props.choices, [props.format(props.value), props.value]];
  return (
    <SettingRow label={props.label} description={props.description}>
      <select value={String(props.value)} onChange={(e) => props.onChange(Number(e.currentTarget.value))}>
        <For each={all()}>{([label, v]) => <option value={String(v)}>{label}</option>}</For>
      </select>
    </SettingRow>
  );
}

export function TrashSettings() {
  const r = () => trashStore.state.retention;
  return (
    <section aria-label="Trash">
      <h3>Trash</h3>
      <Choice
        label="Keep Deleted Items For"
        description="What is deleted from a space is kept in its Trash, on this device, for this long"
        value={r().max_age_days}
        choices={AGE_CHOICES.map((d) => [`${d} days`, d])}
        format={(d) => `${d} days`}
        onChange={(v) => void trashStore.setRetention({ max_age_days: v })}
      />
      <Choice
        label="Trash Size Limit"
        description="Per space. Past it, the oldest items are deleted for good first"
        value={r().max_bytes}
        choices={SIZE_CHOICES}
        format={retentionSizeText}
        onChange={(v) => void trashStore.setRetention({ max_bytes: v })}
      />
    </section>
  );
}

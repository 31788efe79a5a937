// The dialogs that settle conflicting copies and board items, one question at a time.
import { createMemo, createSignal, Show } from "solid-js";
import { Dialog } from "./Dialog";
import { errorText } from "../lib/errors";
import { activeSpace } from "../stores/spaces";
import { fileStore } from "../stores/files";
import { showToast } from "../stores/toast";
import { sizeText } from "../stores/trash";
import {
  conflictStore,
  copyKey,
  copyTexts,
  deviceText,
  itemKey,
  itemTexts,
  lastComponent,
  newerSide,
  reloadConflicts,
  type CopyChoice,
  type FileStat,
  type ItemChoice,
} from "../stores/conflicts";

const when = (ms: number) => new Date(ms).toLocaleString();

function openRel(rel: string) {
  const s = activeSpace();
  if (s) void fileStore.openFile(s.path.replace(/\/+$/, "") + "/" + rel);
}

function Card(props: { stat: FileStat; name: string; from: string; primary: boolean; disabled: boolean }) {
  return (
    <div class={"conflict-card" + (props.primary ? " newer" : "")}>
      <strong>{props.name}</strong>
      <span class="detail">
        {props.from} · {props.stat.modifiedMs == null ? "modified: unknown" : "modified " + when(props.stat.modifiedMs)} · {sizeText(props.stat.size)}
      </span>
      <button aria-label={`Open ${props.name}`} disabled={props.disabled} onClick={() => openRel(props.stat.relPath)}>
        Open
      </button>
    </div>
  );
}

function CopyDialog(props: { copyKey: string }) {
  const c = createMemo(() => conflictStore.state.copies.find((x) => copyKey(x) === props.copyKey));
  const [mode, setMode] = createSignal<"choose" | "naming" | "merging">("choose");
  const [name, setName] = createSignal(c()?.suggestedName ?? "");
  const [busy, setBusy] = createSignal(false);
  const [done, setDone] = createSignal(false);
  const disabled = () => busy() || done();
  const send = async (choice: CopyChoice) => {
    const conflict = c();
    if (!conflict || disabled()) return;
    setBusy(true);
    try {
      await conflictStore.resolveCopy(conflict, choice);
      setDone(true);
      void reloadConflicts();
    } catch (e) {
      showToast("error", errorText(e, copyTexts(conflict).failed), 8000);
    } finally {
      setBusy(false);
    }
  };
  const later = () => conflictStore.putOff(props.copyKey);
  return (
    <Show when={c()}>
      {(conflict) => {
        const t = () => copyTexts(conflict());
        const newer = () => newerSide(conflict());
        return (
          <Dialog title={t().title} onClose={later} class="conflict-dialog">
            <p>{t().text}</p>
            <div class="conflict-cards">
              <Card stat={conflict().original} name={t().name} from="kept the name" primary={newer() === "original"} disabled={disabled()} />
              <Card stat={conflict().copy} name={lastComponent(conflict().copy.relPath)} from={"from " + deviceText(conflict())} primary={newer() === "copy"} disabled={disabled()} />
            </div>
            <Show when={mode() === "choose"}>
              <div class="buttons">
                <button class={newer() === "original" ? "primary" : ""} disabled={disabled()} onClick={() => void send({ kind: "keepOriginal" })}>
                  {t().keepOriginal}
                </button>
                <button class={newer() === "copy" ? "primary" : ""} disabled={disabled()} onClick={() => void send({ kind: "keepCopy" })}>
                  {t().keepCopy}
                </button>
                <button disabled={disabled()} onClick={() => setMode("naming")}>
                  Keep both…
                </button>
                <Show when={conflict().mergeable}>
                  <button disabled={disabled()} onClick={() => setMode("merging")}>
                    Merge…
                  </button>
                </Show>
                <button disabled={disabled()} onClick={later}>
                  Later
                </button>
              </div>
            </Show>
            <Show when={mode() === "naming"}>
              <label class="naming">
                Keep both, and call the copy
                <input
                  aria-label="New name for the copy"
                  value={name()}
                  disabled={disabled()}
                  onInput={(e) => setName(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      void send({ kind: "keepBoth", newName: name() });
                    }
                  }}
                />
              </label>
              <div class="buttons">
                <button disabled={disabled()} onClick={() => setMode("choose")}>
                  Back
                </button>
                <button class="primary" disabled={disabled()} onClick={() => void send({ kind: "keepBoth", newName: name() })}>
                  Keep both
                </button>
              </div>
            </Show>
            <Show when={mode() === "merging"}>
              <p>{t().merging}</p>
              <div class="buttons">
                <button disabled={disabled()} onClick={() => setMode("choose")}>
                  Back
                </button>
                <button class="primary" disabled={disabled()} onClick={() => void send({ kind: "merge" })}>
                  Merge
                </button>
              </div>
            </Show>
          </Dialog>
        );
      }}
    </Show>
  );
}

function ItemDialog(props: { itemKey: string }) {
  const c = createMemo(() => conflictStore.state.items.find((x) => itemKey(x) === props.itemKey));
  const [busy, setBusy] = createSignal(false);
  const send = async (choice: ItemChoice) => {
    const conflict = c();
    if (!conflict || busy()) return;
    setBusy(true);
    try {
      await conflictStore.resolveItem(conflict, choice);
      void reloadConflicts();
    } catch (e) {
      showToast("error", errorText(e, itemTexts(conflict).failed), 8000);
    } finally {
      setBusy(false);
    }
  };
  const later = () => conflictStore.putOff(props.itemKey);
  return (
    <Show when={c()}>
      {(conflict) => {
        const t = () => itemTexts(conflict());
        const VersionCard = (p: { label: string; side: ReturnType<typeof itemTexts>["later"] }) => (
          <div class="conflict-card">
            <strong>
              {p.side.version.device}: {p.side.did}
            </strong>
            <span class="detail">
              {p.label} · {when(p.side.version.at)}
              {p.side.onBoard ? " · on the board now" : ""}
            </span>
          </div>
        );
        return (
          <Dialog title={t().title} onClose={later} class="conflict-dialog">
            <p>{t().text}</p>
            <div class="conflict-cards">
              <VersionCard label="Later" side={t().later} />
              <VersionCard label="Earlier" side={t().earlier} />
            </div>
            <div class="buttons">
              <button disabled={busy()} onClick={() => void send(t().laterChoice)}>
                {t().keepLater}
              </button>
              <button disabled={busy()} onClick={() => void send(t().earlierChoice)}>
                {t().keepEarlier}
              </button>
              <Show when={t().canKeepBoth}>
                <button disabled={busy()} onClick={() => void send("keepBoth")}>
                  Keep both
                </button>
              </Show>
              <button disabled={busy()} onClick={later}>
                Later
              </button>
            </div>
          </Dialog>
        );
      }}
    </Show>
  );
}

export function ConflictDialogs() {
  const copy = createMemo(() => {
    const c = conflictStore.currentCopy();
    return c ? copyKey(c) : null;
  });
  const item = createMemo(() => {
    const c = conflictStore.currentItem();
    return c ? itemKey(c) : null;
  });
  return (
    <>
      <Show when={copy()} keyed>
        {(k) => <CopyDialog copyKey={k} />}
      </Show>
      <Show when={item()} keyed>
        {(k) => <ItemDialog itemKey={k} />}
      </Show>
    </>
  );
}

// Dialogs and screens over the layout.
import { createEffect, createMemo, createResource, createSignal, For, on, onCleanup, Show } from "solid-js";
import { Dialog } from "./Dialog";
import { AgentsPanel } from "./Agents";
import { SHORTCUTS } from "../actions";
import { shortcuts as extensionShortcuts } from "../extensions/context";
import * as cmd from "../lib/commands";
import { errorText } from "../lib/errors";
import { extensionOf, nameProblem, revealLabel, spaceFolderName } from "../lib/paths";
import { ask, dialogs, setDialogs } from "../stores/dialog";
import { toasts, dismissToast, showToast } from "../stores/toast";
import { setUi, ui } from "../stores/ui";
import { preferences, setPreference } from "../stores/preferences";
import { activeSpace, spacesStore, triggerFileListRefresh } from "../stores/spaces";
import { userIdentityStore } from "../stores/identity";
import { fileStore } from "../stores/files";
import * as ext from "../stores/extensions";
import { extensionContext } from "../extensions/context";
import { inShell } from "../shell/core";
import { diagnostic } from "../lib/diagnostics";
import { TrashSettings } from "./Trash";
import { ProfileSettings } from "./Profile";
import { ExtensionSettingsGroups } from "./ExtensionSettings";
import { TextEditorSettings } from "./Toolbar";
import { PreferenceToggle, Toggle } from "./SettingToggle";

export async function pickFolder(title = "Select Folder"): Promise<string | null> {
  try {
    const { openDialog } = await import("../shell/webview");
    const p = await openDialog({ title, directory: true });
    return Array.isArray(p) ? (p[0] ?? null) : p;
  } catch (e) {
    diagnostic("warn", "FOLDER-PICKER-FAILED", { error: errorText(e, "") });
    return null;
  }
}

export function ConfirmDialog() {
  return (
    <Show when={dialogs.confirm}>
      {(c) => (
        <Dialog title={c().title} onClose={() => c().resolve(null)}>
          <p class="message">{c().message}</p>
          <div class="buttons">
            <For each={c().buttons}>
              {(b) => (
                <button class={b.primary ? "primary" : b.danger ? "danger" : ""} onClick={() => c().resolve(b.value)}>
                  {b.label}
                </button>
              )}
            </For>
          </div>
        </Dialog>
      )}
    </Show>
  );
}

export function Toasts() {
  return (
    <div class="toasts" role="status" aria-live="polite">
      <For each={toasts}>
        {(t) => (
          <div class={"toast " + t.type} data-toast-type={t.type}>
            <span>{t.message}</span>
            <Show when={t.action}>
              <button onClick={() => t.action?.run()}>{t.action?.label}</button>
            </Show>
            <button aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
              ×
            </button>
          </div>
        )}
      </For>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Add Space

export function AddSpaceDialog() {
  const [mode, setMode] = createSignal<"create" | "mount">("create");
  const [name, setName] = createSignal("");
  const [useDefault, setUseDefault] = createSignal(!!preferences.defaultSpaceLocation);
  const [chosen, setChosen] = createSignal<string | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const close = () => !busy() && setDialogs("createSpace", false);
  const create = async () => {
    setError("");
    if (!name().trim()) return setError("Space name is required");
    const location = useDefault() ? preferences.defaultSpaceLocation : chosen();
    if (!location) return setError("Please specify a valid location. Check your default location in Settings or browse for one.");
    setBusy(true);
    try {
      await spacesStore.createSpace(location, name(), spaceFolderName(name()));
      setBusy(false);
      setDialogs("createSpace", false);
    } catch (e) {
      setError(errorText(e, "Failed to create space"));
      setBusy(false);
    }
  };
  const mount = async () => {
    setError("");
    const folder = await pickFolder();
    if (!folder) return;
    setBusy(true);
    try {
      await spacesStore.initAndMountSpace(folder);
      setBusy(false);
      setDialogs("createSpace", false);
    } catch (e) {
      setError(errorText(e, "Failed to mount space"));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Add Space" onClose={close}>
      <div class="segmented" role="tablist">
        <button role="tab" aria-selected={mode() === "create"} onClick={() => setMode("create")}>Create New</button>
        <button role="tab" aria-selected={mode() === "mount"} onClick={() => setMode("mount")}>Mount Existing</button>
      </div>
      <Show
        when={mode() === "create"}
        fallback={
          <button class="primary" disabled={busy()} onClick={() => void mount()}>
            Select Folder
          </button>
        }
      >
        <label>
          SPACE NAME
          <input value={name()} onInput={(e) => setName(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && void create()} />
        </label>
        <fieldset>
          <legend>LOCATION</legend>
          <label class="check">
            <input
              type="checkbox"
              checked={useDefault()}
              disabled={!preferences.defaultSpaceLocation}
              onChange={(e) => setUseDefault(e.currentTarget.checked)}
            />
            Create in default location
          </label>
          <Show when={!preferences.defaultSpaceLocation}>
            <p class="hint">No default location set in preferences</p>
          </Show>
          <Show when={!useDefault()}>
            <div class="row">
              <span class="path">{chosen() ?? ""}</span>
              <button onClick={async () => setChosen(await pickFolder())}>Browse...</button>
            </div>
          </Show>
        </fieldset>
        <button class="primary" disabled={busy()} onClick={() => void create()}>
          {busy() ? "Creating..." : "Create Space"}
        </button>
      </Show>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
      <div class="buttons">
        <button disabled={busy()} onClick={close}>Cancel</button>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// New File

const MAIN_EXTS = [".txt", ".md", ".vns", ".vnpj", ".vnss", ".csv", ".tvwb", ".tvdc"];

interface TypeChoice {
  group: string;
  displayName: string;
  ext: string; // "folder" for Folder
}

export function fileTypeChoices(forFolder: boolean): TypeChoice[] {
  const seen = new Set<string>();
  const out: TypeChoice[] = [];
  for (const d of ext.extensionStore.state.registered) {
    for (const ft of d.fileTypes ?? []) {
      if (ft.creatable === false) continue;
      const e = ft.extensions[0];
      if (!e || seen.has(e)) continue;
      seen.add(e);
      out.push({ group: d.name, displayName: ft.displayName, ext: e });
    }
  }
  out.sort((a, b) => a.displayName.localeCompare(b.displayName));
  return forFolder ? [{ group: "System", displayName: "Folder", ext: "folder" }, ...out] : out;
}

export function NewFileDialog() {
  const req = () => dialogs.newFile!;
  const [name, setName] = createSignal(req().ext === "folder" ? "New Folder" : "Untitled.txt");
  const [typed, setTyped] = createSignal(false);
  const [tab, setTab] = createSignal<"main" | "other">("main");
  const [filter, setFilter] = createSignal("");
  const [picked, setPicked] = createSignal<TypeChoice | null>(null);
  const [moved, setMoved] = createSignal<number | null>(null);
  const [error, setError] = createSignal("");
  const close = () => setDialogs("newFile", null);
  const choices = createMemo(() => {
    const all = fileTypeChoices(req().folder !== null);
    const f = filter().toLowerCase();
    return all
      .filter((c) => (tab() === "main" ? c.ext === "folder" || MAIN_EXTS.includes(c.ext) : c.ext !== "folder" && !MAIN_EXTS.includes(c.ext)))
      .filter((c) => !f || c.displayName.toLowerCase().includes(f) || c.ext.toLowerCase().includes(f));
  });
  // Until the person moves it, the highlight rests on the type the name asks for (or the one the
  // opener asked for, else plain text): never on Folder unless a folder was asked for, so that a
  // name typed and Enter make a file.
  const highlight = createMemo(() => {
    const list = choices();
    const m = moved();
    if (m !== null) return Math.min(m, Math.max(list.length - 1, 0));
    for (const wanted of [extensionOf(name()), req().ext ?? ".txt"]) {
      const at = wanted ? list.findIndex((c) => c.ext === wanted) : -1;
      if (at >= 0) return at;
    }
    const file = list.findIndex((c) => c.ext !== "folder");
    return file >= 0 ? file : 0;
  });
  const pick = (c: TypeChoice) => {
    setPicked(c);
    if (typed()) {
      const n = name();
      const stem = n.includes(".") ? n.slice(0, n.lastIndexOf(".")) || "Untitled" : n || "Untitled";
      setName(c.ext === "folder" ? stem : stem + c.ext);
    } else setName(c.ext === "folder" ? "New Folder" : "Untitled" + c.ext);
  };
  const create = async () => {
    const n = name().trim();
    if (!n) return;
    const problem = nameProblem(n);
    if (problem) return setError(problem);
    const r = req();
    if (r.folder === null) {
      const e = extensionOf(n);
      const type = e === ".md" || e === ".markdown" ? "markdown" : "plaintext";
      fileStore.newUntitled(e ? n : n + ".txt", type);
      close();
      return;
    }
    const path = r.folder.replace(/[\\/]$/, "") + "/" + n;
    const folder = picked()?.ext === "folder" || (picked() === null && r.ext === "folder");
    try {
      if (folder) await cmd.createFolderSafe(path);
      else await cmd.createFile(path);
      triggerFileListRefresh();
      close();
      if (!folder) r.onCreated?.(path);
    } catch (e) {
      setError(errorText(e, folder ? "Could not create the folder" : "Could not create it"));
    }
  };
  const onKey = (e: KeyboardEvent) => {
    const list = choices();
    if (e.key === "ArrowDown") {
      e.preventDefault();
      setMoved(Math.min(highlight() + 1, list.length - 1));
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      setMoved(Math.max(highlight() - 1, 0));
    } else if (e.key === "Enter") {
      e.preventDefault();
      const h = list[highlight()];
      // A typed name whose extension is the highlighted type's needs no picking first.
      if (!picked() && h && !(typed() && moved() === null && extensionOf(name()) === h.ext)) pick(h);
      else void create();
    }
  };
  return (
    <Dialog title="New File" onClose={close}>
      <div onKeyDown={onKey}>
        <input
          aria-label="File name"
          placeholder="filename.txt"
          value={name()}
          onInput={(e) => {
            setName(e.currentTarget.value);
            setTyped(true);
          }}
          onFocus={(e) => {
            const v = e.currentTarget.value;
            const dot = v.lastIndexOf(".");
            e.currentTarget.setSelectionRange(0, dot > 0 ? dot : v.length);
          }}
        />
        <div class="segmented" role="tablist">
          <button role="tab" aria-selected={tab() === "main"} onClick={() => setTab("main")}>Main</button>
          <button role="tab" aria-selected={tab() === "other"} onClick={() => setTab("other")}>Other</button>
        </div>
        <input aria-label="Filter file types" placeholder="Filter file types..." value={filter()} onInput={(e) => setFilter(e.currentTarget.value)} />
        <ul class="types" role="listbox" aria-label="File types">
          <Show when={choices().length > 0} fallback={<li>No matching file types</li>}>
            <For each={choices()}>
              {(c, i) => (
                <li role="option" aria-selected={picked() === c || (!picked() && i() === highlight())}>
                  <button onClick={() => pick(c)}>
                    {c.displayName} <span class="ext">{c.ext === "folder" ? "" : c.ext}</span> <span class="group">{c.group}</span>
                  </button>
                </li>
              )}
            </For>
          </Show>
        </ul>
        <Show when={error()}>
          <p class="error" role="alert">{error()}</p>
        </Show>
        <div class="buttons">
          <button onClick={close}>Cancel</button>
          <button class="primary" disabled={!name().trim()} onClick={() => void create()}>
            Create
          </button>
        </div>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Onboarding

export function Onboarding() {
  const [step, setStep] = createSignal(1);
  const [handle, setHandle] = createSignal("");
  const [skipped, setSkipped] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const last = 4;
  const finish = async () => {
    setBusy(true);
    try {
      await userIdentityStore.registerIdentity(skipped() ? null : handle().trim() || null);
    } catch (e) {
      setError(errorText(e, "Could not register the identity"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Welcome to Vorn" class="onboarding">
      <Show when={step() === 1}>
        <h3>Set your handle</h3>
        <input aria-label="Handle" placeholder="Name or email..." value={handle()} onInput={(e) => setHandle(e.currentTarget.value)} />
        <div class="buttons">
          <button class="primary" disabled={!handle().trim()} onClick={() => setStep(2)}>Continue</button>
          <button
            onClick={() => {
              setSkipped(true);
              setStep(2);
            }}
          >
            Skip — use device name only
          </button>
        </div>
      </Show>
      <Show when={step() === 2}>
        <h3>What you can do</h3>
        <ul class="features">
          <li><strong>Real-time Collaboration</strong> Connect seamlessly with peers using local-first offline syncing.</li>
          <li><strong>Powerful Extensions</strong> Add new capabilities like secrets management directly from the marketplace.</li>
          <li><strong>Private by Design</strong> Your data never leaves your device unless you explicitly share it.</li>
        </ul>
      </Show>
      <Show when={step() === 3}>
        <Marketplace embedded />
      </Show>
      <Show when={step() === 4}>
        <h3>Connect your AI agents</h3>
        <AgentsPanel onboarding />
      </Show>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
      <Show when={step() > 1}>
        <div class="steps" aria-label={`Step ${step()} of ${last}`}>
          <For each={[1, 2, 3, 4]}>{(n) => <span class={"dot" + (n === step() ? " on" : "")} />}</For>
        </div>
        <div class="buttons">
          <button onClick={() => setStep(step() - 1)}>Back</button>
          <Show
            when={step() < last}
            fallback={
              <button class="primary" disabled={busy()} onClick={() => void finish()}>
                {busy() ? "Finishing..." : "Complete Setup"}
              </button>
            }
          >
            <button class="primary" onClick={() => setStep(step() + 1)}>Next</button>
          </Show>
        </div>
      </Show>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Home

// The home strip's file types that an installed extension edits: enabled only while one is
// registered that claims the type. In a space the file is made there at once (such editors keep
// their documents on disk); without one it opens as a new unsaved tab.
const EXTENSION_TYPES = [
  { label: "Project .vnpj", ext: ".vnpj" },
  { label: "Grid .csv", ext: ".csv" },
  { label: "Tavlo .tvwb", ext: ".tvwb" },
];
const newOfType = (ext: string) => {
  setUi("homeVisible", false);
  if (activeSpace()) void fileStore.quickCreate(ext);
  else fileStore.newUntitled("Untitled" + ext, "plaintext");
};

export function Home() {
  // The spaces' file counts are counted when listed: list them again on each visit and whenever
  // the files change while the dashboard shows.
  // At most one listing a second, however often the files change.
  let last = 0;
  let pending: ReturnType<typeof setTimeout> | undefined;
  createEffect(
    on(
      () => ui.fileListRefresh,
      () => {
        if (pending) return;
        const wait = Math.max(0, last + 1000 - Date.now());
        pending = setTimeout(() => {
          pending = undefined;
          last = Date.now();
          void spacesStore.refreshSpaces();
        }, wait);
      },
    ),
  );
  onCleanup(() => clearTimeout(pending));
  const clearRecent = async () => {
    const a = await ask("Clear All", "Clear entire persistent history?", [
      { label: "Cancel", value: "cancel" },
      { label: "Clear All", value: "clear", danger: true },
    ]);
    if (a === "clear") fileStore.clearRecent();
  };
  return (
    <main class="home" aria-label="Home">
      <header>
        <Show when={activeSpace()} fallback={<h1>Home Dashboard</h1>}>
          {(s) => (
            <>
              <h1>Running Session: {s().name}</h1>
              <button onClick={() => void spacesStore.closeSpace()}>Close Space</button>
              <button onClick={() => setUi("homeVisible", false)}>Return to Space: {s().name}</button>
            </>
          )}
        </Show>
      </header>
      <div class="new-strip">
        <button onClick={() => (fileStore.newUntitled("Untitled.txt", "plaintext"), setUi("homeVisible", false))}>Plain Text .txt</button>
        <button onClick={() => (fileStore.newUntitled("Untitled.md", "markdown"), setUi("homeVisible", false))}>Markdown .md</button>
        <button onClick={() => (fileStore.newUntitled("Untitled.vns", "plaintext"), setUi("homeVisible", false))}>Secrets .vns</button>
        <For each={EXTENSION_TYPES}>
          {(t) => (
            <Show when={ext.extensionFor("x" + t.ext) !== "text-editor"} fallback={<button disabled title="Coming soon">{t.label}</button>}>
              <button onClick={() => newOfType(t.ext)}>{t.label}</button>
            </Show>
          )}
        </For>
        <button onClick={() => setUi("marketplaceOpen", true)}>Marketplace</button>
      </div>
      <section aria-label="Spaces">
        <h2>Spaces</h2>
        <div class="cards">
          <For each={spacesStore.state.spaces}>
            {(s) => (
              <div class="card" style={{ "border-color": s.color ?? "#3b82f6" }}>
                <button class="open" onClick={() => void spacesStore.switchSpace(s.id)}>
                  <strong>{s.name}</strong>
                  <span class="desc">{s.description}</span>
                  <span class={"badge" + (s.id === spacesStore.state.activeSpaceId ? " active" : "")}>{s.file_count} files</span>
                </button>
                <div class="row">
                  <button aria-label={`Properties of ${s.name}`} onClick={() => setDialogs("spaceProperties", s.id)}>
                    Properties
                  </button>
                  <button
                    aria-label={`${revealLabel()}: ${s.name}`}
                    onClick={() => void import("../shell/webview").then((w) => w.revealItemInDir(s.path)).catch((e) => console.error(e))}
                  >
                    {revealLabel()}
                  </button>
                  <button aria-label={`Unmount ${s.name}`} onClick={() => void spacesStore.unmountSpace(s.id)}>
                    Unmount
                  </button>
                </div>
              </div>
            )}
          </For>
          <button class="card new" onClick={() => setDialogs("createSpace", true)}>New Space</button>
        </div>
      </section>
      <section aria-label="Recently Opened">
        <h2>Recently Opened</h2>
        <Show when={fileStore.recent.list.length > 0} fallback={<p>No recent files</p>}>
          <button onClick={() => void clearRecent()}>Clear All</button>
          <ul>
            <For each={fileStore.recent.list}>
              {(r) => (
                <li>
                  <button onClick={() => (void fileStore.openFile(r.path), setUi("homeVisible", false))}>{r.filename}</button>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </section>
      <section aria-label="Active Session">
        <h2>Active Session</h2>
        <Show when={fileStore.state.tabs.length > 0} fallback={<p>No active files</p>}>
          <ul>
            <For each={fileStore.state.tabs}>
              {(t) => (
                <li>
                  <button onClick={() => (fileStore.setActiveTab(t.id), setUi("homeVisible", false))}>{t.filename}</button>
                </li>
              )}
            </For>
          </ul>
          <button onClick={() => fileStore.closeAll()}>Close All</button>
        </Show>
      </section>
    </main>
  );
}

// ---------------------------------------------------------------------------------------------
// Marketplace

export function Marketplace(props: { embedded?: boolean }) {
  const [catalogue, { refetch }] = createResource(async () => {
    try {
      return { ok: true as const, value: await cmd.storeList() };
    } catch (e) {
      return { ok: false as const, error: errorText(e, "No Store answered.") };
    }
  });
  const [query, setQuery] = createSignal("");
  const [category, setCategory] = createSignal("All");
  const [busy, setBusy] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const [editing, setEditing] = createSignal(false);
  const [address, setAddress] = createSignal("");
  const installedIds = () => new Set(ext.extensionStore.state.installed.map((m) => m.id));
  const entries = () => {
    const c = catalogue();
    if (!c || !c.ok) return [];
    const q = query().toLowerCase();
    return c.value.entries.filter(
      (e) =>
        (category() === "All" || e.category === category()) &&
        (!q || e.name.toLowerCase().includes(q) || e.id.toLowerCase().includes(q) || (e.description ?? "").toLowerCase().includes(q)),
    );
  };
  const install = async (e: cmd.StoreEntry) => {
    setBusy(e.id);
    setError("");
    try {
      await cmd.storeInstall(e.id);
      await ext.refreshInstalled();
      void refetch();
      showToast("success", `Successfully installed ${e.name}!`);
      const m = ext.extensionStore.state.installed.find((x) => x.id === e.id);
      if (m) await ext.loadInstalled(m, extensionContext);
    } catch (err) {
      setError(errorText(err, "Failed to install extension"));
    } finally {
      setBusy(null);
    }
  };
  const useAddress = async (a: string | null) => {
    try {
      await cmd.setStoreAddress(a);
      setEditing(false);
      void refetch();
    } catch (e) {
      setError(errorText(e, "That is not a Store address."));
    }
  };
  const body = (
    <div class="marketplace">
      <Show when={catalogue()}>
        {(c) => (
          <Show
            when={c().ok}
            fallback={
              <div class="connection-error">
                <h3>Connection Error</h3>
                <p>{(c() as { error: string }).error}</p>
                <p>No Store answered. If another computer on this network serves it, enter that computer's address.</p>
                <button onClick={() => void refetch()}>Try Again</button>
              </div>
            }
          >
            <p class="store-line">
              Store: {(c() as { value: cmd.StoreCatalogue }).value.address} <button onClick={() => setEditing(true)}>Change</button>
            </p>
          </Show>
        )}
      </Show>
      <Show when={editing() || (catalogue() && !catalogue()!.ok)}>
        <div class="row">
          <label>
            Store address
            <input value={address()} onInput={(e) => setAddress(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && void useAddress(address())} />
          </label>
          <button onClick={() => void useAddress(address())}>Use</button>
          <button onClick={() => void useAddress(null)}>Use this device</button>
          <button onClick={() => setEditing(false)}>Cancel</button>
        </div>
      </Show>
      <div class="row">
        <For each={["All", "Productivity", "Development"]}>
          {(cat) => (
            <button aria-pressed={category() === cat} onClick={() => setCategory(cat)}>
              {cat}
            </button>
          )}
        </For>
        <input aria-label="Search extensions" placeholder="Search extensions..." value={query()} onInput={(e) => setQuery(e.currentTarget.value)} />
      </div>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
      <Show when={entries().length > 0} fallback={<p>No extensions found.</p>}>
        <ul class="store-entries">
          <For each={entries()}>
            {(e) => (
              <li class="store-entry">
                <strong>{e.name}</strong> <span>v{e.version}</span>
                <p>{e.description || `Official extension for ${e.name}.`}</p>
                <Show
                  when={installedIds().has(e.id)}
                  fallback={
                    <button class="primary" disabled={busy() !== null} onClick={() => void install(e)}>
                      {busy() === e.id ? "Installing..." : "Install"}
                    </button>
                  }
                >
                  <Show
                    when={!e.updateAvailable}
                    fallback={
                      <button class="primary" disabled={busy() !== null} onClick={() => void install(e)}>
                        Update to v{e.version}
                      </button>
                    }
                  >
                    <button disabled>Installed</button>
                    <button disabled={busy() !== null} onClick={() => void install(e)}>
                      Reinstall Extension
                    </button>
                  </Show>
                </Show>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
  if (props.embedded) return body;
  return (
    <Dialog title="Marketplace" onClose={() => setUi("marketplaceOpen", false)}>
      {body}
      <div class="buttons">
        <button onClick={() => setUi("marketplaceOpen", false)}>Close</button>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Settings


const ACTION_LABELS: Record<string, string> = {
  toggleFullScreen: "Toggle Full Screen", undo: "Undo", redo: "Redo", newFile: "New File", openFile: "Open File",
  save: "Save", saveAs: "Save As", closeTab: "Close Tab", home: "Home Screen", togglePanels: "Toggle Panels",
  toggleTheme: "Toggle Theme", toggleToolbar: "Toggle Toolbar", toggleAppBar: "Toggle App Bar", search: "Search",
  replace: "Replace", globalSearch: "Search All Open Files", globalReplace: "Replace in All Open Files", cut: "Cut",
  copy: "Copy", paste: "Paste", selectAll: "Select All", settings: "Settings", togglePeerDiscovery: "Toggle Peer Discovery",
};

// Ctrl, Shift and the key joined by " + " (a space shown as Space, a single character in capitals).
export function keysText(ctrl: boolean, shift: boolean, key: string): string {
  const k = key === " " ? "Space" : key.length === 1 ? key.toUpperCase() : key.length > 1 ? key[0].toUpperCase() + key.slice(1) : key;
  return [ctrl ? "Ctrl" : "", shift ? "Shift" : "", k].filter(Boolean).join(" + ");
}

function shortcutGroups(): [string, { label: string; keys: string }[]][] {
  const groups = new Map<string, { label: string; keys: string }[]>();
  const add = (cat: string, label: string, keys: string) => {
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat)!.push({ label, keys });
  };
  for (const [combo, action] of SHORTCUTS) {
    const parts = combo.split("+");
    const key = combo.endsWith("+,") ? "," : parts[parts.length - 1];
    add("General", ACTION_LABELS[action] ?? "Unknown Action", keysText(parts.includes("ctrl"), parts.includes("shift"), key));
  }
  for (const s of extensionShortcuts) add(s.category ?? "Other", s.label ?? "Unknown Action", keysText(!!s.ctrl, !!s.shift, s.key));
  return [...groups.entries()];
}

export function Settings() {
  const [extFilter, setExtFilter] = createSignal("");
  return (
    <Dialog title="Settings" onClose={() => setUi("settingsOpen", false)} class="settings">
      <section aria-label="Appearance">
        <h3>Appearance</h3>
        <label class="setting">
          <span>
            <strong>Theme</strong>
            <span class="description">Choose the color theme for the application</span>
          </span>
          <select value={preferences.theme} onChange={(e) => setPreference("theme", e.currentTarget.value as "light" | "dark" | "system")}>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
            <option value="system">System</option>
          </select>
        </label>
        <Toggle label="Show App Bar" description="Show the title bar with menus and window controls" checked={ui.appBarVisible} onChange={(v) => setUi("appBarVisible", v)} />
        <PreferenceToggle label="Show Toolbar" description="Show the formatting toolbar when available" name="toolbarVisible" />
        <PreferenceToggle label="Show File Path Bar" description="Display the file path bar below the tab bar" name="showPathBar" />
        <PreferenceToggle label="Show AI Agent Files" description="Show agent configuration files such as AGENTS.md and GEMINI.md in file listings. Vorn writes these itself, so they are hidden by default." name="showAiIntegrationFiles" then={triggerFileListRefresh} />
        <PreferenceToggle label="Show File Paths in Sidebar" description="Display full file paths in the files panel" name="showRelativePath" />
      </section>
      <section aria-label="Workspace">
        <h3>Workspace</h3>
        <PreferenceToggle label="Remember Open Files" description="Restore previously open files when the application starts" name="rememberOpenFiles" />
        <div class="setting">
          <span>
            <strong>Default Space Location</strong>
            <span class="description">The default directory path where new spaces will be created</span>
          </span>
          <span class="path">{preferences.defaultSpaceLocation ?? ""}</span>
          <button onClick={async () => { const f = await pickFolder(); if (f) setPreference("defaultSpaceLocation", f); }}>Choose Location...</button>
        </div>
        <PreferenceToggle label="Maintain Unsaved New Files" description="Keep unsaved files and their content across application restarts" name="maintainUnsavedNewFiles" />
        <PreferenceToggle label="Maintain Unsaved Edits for Saved Files" description="Preserve unsaved changes to saved files across restarts instead of prompting to save" name="maintainUnsavedEditsForSaved" />
      </section>
      <TrashSettings />
      <ProfileSettings />
      <section aria-label="Extensions">
        <h3>Extensions</h3>
        <p>Manage your third-party extensions.</p>
        <input aria-label="Filter extensions" placeholder="Filter extensions..." value={extFilter()} onInput={(e) => setExtFilter(e.currentTarget.value)} />
        <Show when={ext.extensionStore.state.installed.length > 0} fallback={<p>No third-party extensions installed.</p>}>
          <For
            each={ext.extensionStore.state.installed.filter((m) => m.name.toLowerCase().includes(extFilter().toLowerCase()))}
            fallback={<p>No extensions found matching "{extFilter()}".</p>}
          >
            {(m) => (
              <div class="ext-card">
                <strong>{m.name}</strong> <span>Version {m.version}</span>
                <input
                  type="checkbox"
                  role="switch"
                  aria-label={`Enable ${m.name}`}
                  checked={!ext.extensionStore.state.disabled.includes(m.id)}
                  onChange={(e) => void ext.setEnabled(m.id, e.currentTarget.checked, extensionContext)}
                />
                <button
                  onClick={async () => {
                    const a = await ask("Uninstall Extension", `Are you sure you want to completely uninstall ${m.name}?`, [
                      { label: "Cancel", value: "cancel" },
                      { label: "Uninstall", value: "uninstall", danger: true },
                    ]);
                    if (a === "uninstall") await ext.uninstall(m.id).catch((e) => showToast("error", errorText(e, "Could not uninstall the extension")));
                  }}
                >
                  Uninstall
                </button>
                <Show when={ext.loadError(m.id)}>
                  <p class="error">Installed, but not running. {ext.loadError(m.id)}</p>
                </Show>
              </div>
            )}
          </For>
        </Show>
      </section>
      <section aria-label="Shortcuts">
        <h3>Shortcuts</h3>
        <For each={shortcutGroups()}>
          {([category, list]) => (
            <div>
              <h4>{category}</h4>
              <ul class="shortcut-list">
                <For each={list}>
                  {(s) => (
                    <li>
                      <span>{s.label}</span> <kbd>{s.keys}</kbd>
                    </li>
                  )}
                </For>
              </ul>
            </div>
          )}
        </For>
      </section>
      <section aria-label="AI Agents">
        <h3>AI Agents</h3>
        <AgentsPanel />
      </section>
      <ExtensionSettingsGroups />
      <TextEditorSettings />
      <div class="buttons">
        <button onClick={() => setUi("settingsOpen", false)}>Close</button>
      </div>
    </Dialog>
  );
}

export function About() {
  const [version] = createResource(async () => {
    if (!inShell()) return null;
    try {
      return await (await import("../shell/app")).getVersion();
    } catch {
      return null;
    }
  });
  return (
    <Dialog title="About Vorn" onClose={() => setDialogs("about", false)}>
      <img src="/logo.svg" alt="" width="64" height="64" />
      <p class="slogan">Formed in layers. Yours to keep.</p>
      <p>A local-first collaborative workspace. Your files stay on your machine, in formats you can read without it.</p>
      <p>
        Designed to be managed by people and AI agents alike. Claude, Cursor, Copilot, OpenCode and Gemini connect through Vorn's own tools — creating
        spaces, installing and running extensions, and reading your files in place rather than in a copy of them.
      </p>
      <Show when={version()}>
        <p>Version {version()}</p>
      </Show>
      <div class="buttons">
        <button onClick={() => setDialogs("about", false)}>Close</button>
      </div>
    </Dialog>
  );
}

// ---------------------------------------------------------------------------------------------
// Space Properties

export const SPACE_COLOURS: [string, string][] = [
  ["Blue", "#3b82f6"], ["Indigo", "#6366f1"], ["Violet", "#8b5cf6"], ["Pink", "#ec4899"], ["Red", "#ef4444"],
  ["Orange", "#f59e0b"], ["Emerald", "#10b981"], ["Teal", "#14b8a6"], ["Cyan", "#06b6d4"], ["Zinc", "#71717a"],
];

export function SpacePropertiesDialog() {
  // The space as the dialog opened on it: a listing that drops its folder (moved away, so the
  // person relocates it) leaves the dialog's edits something to save.
  const opened = spacesStore.state.spaces.find((s) => s.id === dialogs.spaceProperties) ?? null;
  const space = () => spacesStore.state.spaces.find((s) => s.id === dialogs.spaceProperties) ?? opened;
  const [name, setName] = createSignal(space()?.name ?? "");
  const [location, setLocation] = createSignal(space()?.path ?? "");
  const [description, setDescription] = createSignal(space()?.description ?? "");
  const [colour, setColour] = createSignal(space()?.color ?? "#3b82f6");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const close = () => !busy() && setDialogs("spaceProperties", null);
  const save = async () => {
    const old = space();
    if (!old) return;
    setBusy(true);
    setError("");
    try {
      let id = old.id;
      if (location() !== old.path) {
        const adopted = await spacesStore.mountSpace(location());
        if (adopted.id !== old.id) {
          await cmd.unmountSpace(old.id).catch(async (e) => {
            const { diagnostic } = await import("../lib/diagnostics");
            diagnostic("warn", "RELOCATE-UNMOUNT-FAILED", { spaceId: old.id, error: errorText(e, "") });
          });
          id = adopted.id;
        }
      }
      await spacesStore.updateSpace({ id, name: name(), description: description(), color: colour() });
      setBusy(false);
      setDialogs("spaceProperties", null);
    } catch (e) {
      setError(errorText(e, "Failed to update space properties"));
      setBusy(false);
    }
  };
  return (
    <Dialog title="Space Properties" onClose={close}>
      <label>
        NAME
        <input value={name()} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        LOCATION (ABSOLUTE PATH)
        <input value={location()} onInput={(e) => setLocation(e.currentTarget.value)} />
      </label>
      <button onClick={async () => { const f = await pickFolder(); if (f) setLocation(f); }}>Relocate</button>
      <label>
        DESCRIPTION
        <textarea value={description()} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <fieldset>
        <legend>THEME COLOR</legend>
        <div class="row">
          <For each={SPACE_COLOURS}>
            {([label, value]) => (
              <button class="swatch" aria-label={label} aria-pressed={colour() === value} style={{ background: value }} onClick={() => setColour(value)} />
            )}
          </For>
        </div>
      </fieldset>
      <Show when={error()}>
        <p class="error" role="alert">{error()}</p>
      </Show>
      <div class="buttons">
        <button disabled={busy()} onClick={close}>Cancel</button>
        <button class="primary" disabled={busy()} onClick={() => void save()}>
          {busy() ? "Saving..." : "Save Changes"}
        </button>
      </div>
    </Dialog>
  );
}

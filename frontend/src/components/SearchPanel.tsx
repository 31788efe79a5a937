// Search and replace in the active file or in all open files.
import { Icon } from "./Icon";
import { createMemo, createSignal, For, Show } from "solid-js";
import { findMatches, replaceAll, replaceOne, type Match } from "../lib/search";
import { editText, fileStore, type Tab } from "../stores/files";
import { setUi, ui } from "../stores/ui";
import { editors } from "./TextEditor";

export const GLOBAL_LIMIT = 1000;

interface Hit {
  tab: Tab;
  match: Match;
}

// Matches across tabs; no further file is searched once the limit is listed.
export function searchTabs(tabs: Tab[], query: string, o: { caseSensitive: boolean; regex: boolean }, limit = GLOBAL_LIMIT): Hit[] {
  const out: Hit[] = [];
  for (const tab of tabs) {
    if (out.length >= limit) break;
    if (tab.isDir || tab.fileType === "image") continue;
    for (const match of findMatches(tab.content, query, o)) out.push({ tab, match });
  }
  return out;
}

export function SearchPanel() {
  const [query, setQuery] = createSignal("");
  const [replacement, setReplacement] = createSignal("");
  const [caseSensitive, setCase] = createSignal(false);
  const [regex, setRegex] = createSignal(false);
  const [current, setCurrent] = createSignal(0);
  const global = () => ui.searchMode === "global" || ui.searchMode === "global-replace";
  const replacing = () => ui.searchMode === "replace" || ui.searchMode === "global-replace";
  const options = () => ({ caseSensitive: caseSensitive(), regex: regex() });
  const hits = createMemo(() => {
    const tabs = global() ? fileStore.state.tabs : [fileStore.activeTab()].filter((t): t is Tab => !!t);
    return searchTabs(tabs, query(), options());
  });
  const show = (i: number) => {
    const list = hits();
    if (list.length === 0) return;
    const n = ((i % list.length) + list.length) % list.length;
    setCurrent(n);
    const { tab, match } = list[n];
    fileStore.setActiveTab(tab.id);
    queueMicrotask(() => {
      const ed = editors.get(tab.id);
      ed?.view.dispatch({ selection: { anchor: match.index, head: match.index + match.length }, scrollIntoView: true });
    });
  };
  const replaceCurrent = () => {
    const hit = hits()[current()];
    if (!hit) return;
    const repl = regex() ? hit.tab.content.slice(hit.match.index, hit.match.index + hit.match.length).replace(new RegExp(query(), caseSensitive() ? "" : "i"), replacement()) : replacement();
    editText(hit.tab.id, replaceOne(hit.tab.content, hit.match, repl));
  };
  const replaceEverywhere = () => {
    const tabs = global() ? fileStore.state.tabs : [fileStore.activeTab()].filter((t): t is Tab => !!t);
    for (const t of tabs) {
      if (t.isDir || t.fileType === "image") continue;
      const next = replaceAll(t.content, query(), replacement(), options());
      if (next !== t.content) editText(t.id, next);
    }
  };
  return (
    <div class="search-panel" role="search" aria-label={global() ? "Search all open files" : "Search active file only"}>
      <div class="row">
        <input
          aria-label="Search"
          placeholder={global() ? "Search all open files" : "Search active file only"}
          value={query()}
          ref={(el) => setTimeout(() => el.focus())}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setCurrent(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              show(current() + (e.shiftKey ? -1 : 1));
            } else if (e.key === "Escape") setUi("searchMode", null);
          }}
        />
        <label class="check">
          <input type="checkbox" checked={caseSensitive()} onChange={(e) => setCase(e.currentTarget.checked)} /> Match Case
        </label>
        <label class="check">
          <input type="checkbox" checked={regex()} onChange={(e) => setRegex(e.currentTarget.checked)} /> Use Regular Expression
        </label>
        <button aria-label="Previous match" onClick={() => show(current() - 1)}><Icon name="up" /></button>
        <button aria-label="Next match" onClick={() => show(current() + 1)}><Icon name="down" /></button>
        <span class="count" aria-live="polite">
          {hits().length} {hits().length === 1 ? "match" : "matches"}
        </span>
        <button aria-label="Close search" onClick={() => setUi("searchMode", null)}>×</button>
      </div>
      <Show when={replacing()}>
        <div class="row">
          <input aria-label="Replace with" placeholder="Replace with" value={replacement()} onInput={(e) => setReplacement(e.currentTarget.value)} />
          <button onClick={replaceCurrent}>Replace</button>
          <button onClick={replaceEverywhere}>Replace All</button>
        </div>
      </Show>
      <Show when={query() !== ""}>
        <ul class="matches">
          <For each={hits().slice(0, 200)}>
            {(h, i) => (
              <li>
                <button aria-current={i() === current() ? "true" : undefined} onClick={() => show(i())}>
                  <Show when={global()}>
                    <span class="file">{h.tab.filename}</span>{" "}
                  </Show>
                  {h.match.line}:{h.match.col} <span class="context">{h.match.context}</span>
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}

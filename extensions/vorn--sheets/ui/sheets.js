// Sheets: a grid over the Sheets back-end. A plain ES module: the default export is the
// extension definition the front-end registers; `mount` renders one sheet into an element.
// Every read and write goes through the back-end's verbs ("row list", "cell set", ...).
// The keys are a spreadsheet's: typing on the selected cell replaces it, Enter or F2 (or a
// double-click) edits it in place, Enter and Tab commit and move on, Escape cancels, Delete and
// Backspace clear, the arrows move; the formula bar edits the selected cell as well.

const ID = "vorn--sheets";
const PAGE = 200;

// Scoped to the root; the host's theme variables give the colours.
const STYLE = `
.vorn-sheets { display: flex; flex-direction: column; height: 100%; font: 13px system-ui, sans-serif; color: var(--fg, #1b1f24); }
.vorn-sheets .toolbar { display: flex; align-items: center; gap: 6px; padding: 6px 8px; border-bottom: 1px solid var(--border, #d0d5dc); }
.vorn-sheets .ref { min-width: 3.5em; font-weight: 600; }
.vorn-sheets .formula { flex: 1; min-width: 8em; font: 13px ui-monospace, monospace; padding: 3px 6px; }
.vorn-sheets .status { color: var(--danger, #b42318); }
.vorn-sheets .grid-wrap { flex: 1; overflow: auto; outline: none; }
.vorn-sheets .grid { border-collapse: collapse; table-layout: fixed; }
.vorn-sheets .grid th, .vorn-sheets .grid td { border: 1px solid var(--border, #d0d5dc); padding: 2px 6px; height: 22px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.vorn-sheets .grid td { min-width: 90px; max-width: 240px; cursor: cell; }
.vorn-sheets .grid th { background: var(--panel, #f3f4f6); color: var(--muted, #4a5360); font-weight: 500; position: sticky; top: 0; }
.vorn-sheets .grid tr th:first-child { position: sticky; left: 0; min-width: 40px; text-align: right; }
.vorn-sheets .grid td.number { text-align: right; }
.vorn-sheets .grid td.selected { outline: 2px solid var(--accent, #1f6f52); outline-offset: -2px; }
.vorn-sheets .grid td.editing { padding: 0; }
.vorn-sheets .grid td input.cell-editor { box-sizing: border-box; width: 100%; height: 100%; border: 0; padding: 2px 6px; font: inherit; background: var(--bg, #fff); color: inherit; outline: none; }
`;

function invoker(props) {
  const invoke = props.invokeExtension ?? globalThis.VornAPI?.invokeExtension;
  if (!invoke) throw new Error("Sheets needs invokeExtension from the host");
  return async (...request) => {
    const reply = await invoke(ID, request);
    const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (answer?.status === "error") throw new Error(answer.message ?? "the Sheets back-end failed");
    return answer?.data ?? answer;
  };
}

function columnName(index) {
  let name = "";
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}

// The text a cell shows: its computed value.
export function shownValue(cell) {
  const v = cell?.value;
  if (!v || v.type === "Empty") return "";
  if (v.type === "Boolean") return v.value ? "TRUE" : "FALSE";
  if (v.type === "Number") return v.value === null ? "" : String(v.value);
  return String(v.value ?? "");
}

export function mount(element, props) {
  const run = invoker(props);
  // The tab the front-end renders carries the file's path; `filePath` serves a host of its own.
  const file = props.filePath ?? props.tab?.path;
  let offset = 0;
  const root = document.createElement("div");
  root.className = "vorn-sheets";
  root.innerHTML = `<style>${STYLE}</style>
    <div class="toolbar"><span class="ref"></span><input class="formula" aria-label="Cell value or formula" placeholder="value or =formula">
      <button data-act="prev">Previous</button><span class="page"></span><button data-act="next">Next</button>
      <button data-act="row">Add row</button><button data-act="col">Add column</button>
      <button data-act="delete-row" disabled>Delete row</button><button data-act="delete-col" disabled>Delete column</button><span class="status"></span></div>
    <div class="grid-wrap" tabindex="0" aria-label="Sheet"><table class="grid"></table></div>`;
  element.replaceChildren(root);
  const wrap = root.querySelector(".grid-wrap");
  const table = root.querySelector(".grid");
  const formula = root.querySelector(".formula");
  const status = root.querySelector(".status");
  let selected = null;
  let page = null;
  let editor = null; // the cell being edited in place: { input, r, c, from }
  let rendering = false;

  const report = (e) => (status.textContent = e ? String(e.message ?? e) : "");

  // Writes and reloads run one after another, so that each reads what the one before it wrote.
  let queue = Promise.resolve();
  const serial = (task) => (queue = queue.then(task, task));
  const change = (write) =>
    serial(async () => {
      try {
        await write();
        await loadNow();
      } catch (e) {
        report(e);
      }
    });

  async function loadNow() {
    page = await run("row", "list", file, "--offset", String(offset), "--limit", String(PAGE));
    render();
    report();
  }
  const load = () =>
    serial(async () => {
      try {
        await loadNow();
      } catch (e) {
        report(e);
      }
    });

  const width = () => Math.max(page.columns.length, ...page.rows.map((r) => r.length), 1);

  function render() {
    const columns = width();
    const head = ["<tr><th></th>"];
    for (let c = 0; c < columns; c++) head.push(`<th>${escape(page.columns[c] ?? columnName(c))}</th>`);
    head.push("</tr>");
    const body = page.rows.map((cells, i) => {
      const r = offset + i;
      const tds = [];
      for (let c = 0; c < columns; c++) {
        const number = cells[c]?.value?.type === "Number" ? ' class="number"' : "";
        tds.push(`<td data-r="${r}" data-c="${c}"${number}>${escape(shownValue(cells[c]))}</td>`);
      }
      return `<tr><th>${r + 1}</th>${tds.join("")}</tr>`;
    });
    // The open editor survives the new rows: it moves into its cell's new element.
    const typing = editor && document.activeElement === editor.input;
    rendering = true;
    table.innerHTML = head.join("") + body.join("");
    root.querySelector(".page").textContent = `${offset + 1}–${offset + page.rows.length} of ${page.totalRows}`;
    if (selected) select(selected.r, selected.c);
    if (editor) {
      const td = tdAt(editor.r, editor.c);
      if (td) {
        td.replaceChildren(editor.input);
        td.classList.add("editing");
        if (typing) editor.input.focus();
      } else {
        editor = null;
      }
    }
    rendering = false;
  }

  const tdAt = (r, c) => table.querySelector(`td[data-r="${r}"][data-c="${c}"]`);

  function cellAt(r, c) {
    return page?.rows[r - offset]?.[c];
  }

  function select(r, c) {
    selected = { r, c };
    table.querySelectorAll("td.selected").forEach((td) => td.classList.remove("selected"));
    const td = tdAt(r, c);
    td?.classList.add("selected");
    td?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    root.querySelector(".ref").textContent = `${columnName(c)}${r + 1}`;
    for (const act of ["delete-row", "delete-col"]) root.querySelector(`[data-act="${act}"]`).disabled = false;
    if (!editor) formula.value = cellAt(r, c)?.raw_input ?? "";
  }

  // The selection moved by rows and columns, kept inside the rows shown.
  function step(dr, dc) {
    if (!selected || !page) return;
    const last = offset + Math.max(page.rows.length, 1) - 1;
    select(Math.min(Math.max(selected.r + dr, offset), last), Math.min(Math.max(selected.c + dc, 0), width() - 1));
  }

  // "--value=" keeps a text that starts with "--" a value, not a flag.
  function commit(text, at = selected) {
    if (!at) return;
    const { r, c } = at;
    change(() => run("cell", "set", file, String(r), String(c), `--value=${text}`));
  }

  function clear(at = selected) {
    if (!at) return;
    const { r, c } = at;
    change(() => run("cell", "clear", file, String(r), String(c)));
  }

  // Edits the selected cell in place, starting from `text` (the cell's input, or the key typed).
  function startEdit(text) {
    if (!selected || editor) return;
    const td = tdAt(selected.r, selected.c);
    if (!td) return;
    const input = document.createElement("input");
    input.className = "cell-editor";
    input.setAttribute("aria-label", `Edit ${columnName(selected.c)}${selected.r + 1}`);
    input.value = text;
    editor = { input, r: selected.r, c: selected.c, from: cellAt(selected.r, selected.c)?.raw_input ?? "" };
    td.replaceChildren(input);
    td.classList.add("editing");
    formula.value = text;
    input.focus();
    input.setSelectionRange(text.length, text.length);
    const mine = editor;
    input.addEventListener("input", () => (formula.value = input.value));
    input.addEventListener("keydown", (ev) => {
      ev.stopPropagation();
      if (ev.key === "Enter") {
        ev.preventDefault();
        finishEdit(mine, true);
        step(ev.shiftKey ? -1 : 1, 0);
      } else if (ev.key === "Tab") {
        ev.preventDefault();
        finishEdit(mine, true);
        step(0, ev.shiftKey ? -1 : 1);
      } else if (ev.key === "Escape") {
        ev.preventDefault();
        finishEdit(mine, false);
      }
    });
    // Leaving the cell (a click elsewhere) keeps what was typed.
    input.addEventListener("blur", () => {
      if (!rendering) finishEdit(mine, true, false);
    });
  }

  // Closes the editor: `keep` writes its text when it changed the cell; the cell shows its value
  // again either way, and the keys go back to the grid unless focus went elsewhere.
  function finishEdit(which, keep, refocus = true) {
    if (!which || editor !== which) return;
    editor = null;
    const text = which.input.value;
    const td = tdAt(which.r, which.c);
    if (td) {
      td.classList.remove("editing");
      td.textContent = shownValue(cellAt(which.r, which.c));
    }
    if (refocus) wrap.focus();
    if (selected) formula.value = cellAt(selected.r, selected.c)?.raw_input ?? "";
    if (keep && text !== which.from) commit(text, which);
  }

  table.addEventListener("click", (ev) => {
    const td = ev.target.closest("td");
    if (!td || td.classList.contains("editing")) return;
    finishEdit(editor, true, false);
    select(Number(td.dataset.r), Number(td.dataset.c));
    wrap.focus();
  });
  table.addEventListener("dblclick", (ev) => {
    const td = ev.target.closest("td");
    if (!td || td.classList.contains("editing")) return;
    select(Number(td.dataset.r), Number(td.dataset.c));
    startEdit(cellAt(selected.r, selected.c)?.raw_input ?? "");
  });
  wrap.addEventListener("keydown", (ev) => {
    if (!selected || editor || ev.target !== wrap) return;
    const moves = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    if (moves[ev.key]) {
      ev.preventDefault();
      step(...moves[ev.key]);
    } else if (ev.key === "Tab") {
      ev.preventDefault();
      step(0, ev.shiftKey ? -1 : 1);
    } else if (ev.key === "Enter" || ev.key === "F2") {
      ev.preventDefault();
      startEdit(cellAt(selected.r, selected.c)?.raw_input ?? "");
    } else if (ev.key === "Delete" || ev.key === "Backspace") {
      ev.preventDefault();
      const td = tdAt(selected.r, selected.c);
      if (td) td.textContent = "";
      clear();
    } else if (ev.key.length === 1 && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
      // A typed character replaces the cell, as in any spreadsheet.
      ev.preventDefault();
      startEdit(ev.key);
    }
  });
  formula.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      commit(formula.value);
      step(1, 0);
    } else if (ev.key === "Escape" && selected) {
      formula.value = cellAt(selected.r, selected.c)?.raw_input ?? "";
      wrap.focus();
    }
  });
  root.querySelector(".toolbar").addEventListener("click", (ev) => {
    const act = ev.target.dataset?.act;
    if (!act) return;
    // The selected cell's row or column goes; the selection stays where it was.
    const at = selected;
    change(async () => {
      if (act === "prev") offset = Math.max(0, offset - PAGE);
      if (act === "next" && page && offset + PAGE < page.totalRows) offset += PAGE;
      if (act === "row") await run("row", "add", file);
      if (act === "col") await run("column", "add", file);
      if (act === "delete-row" && at) await run("row", "delete", file, String(at.r));
      if (act === "delete-col" && at) await run("column", "delete", file, String(at.c));
    });
  });
  load();
  return { reload: load, select, commit, dispose: () => element.replaceChildren() };
}

function escape(text) {
  return String(text).replace(/[&<>"]/g, (ch) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[ch]);
}

export default {
  id: ID,
  name: "Sheets",
  version: "1.0.29",
  fileTypes: [
    { extensions: [".vnss"], displayName: "Sheet", icon: "icon.svg", creatable: true },
    { extensions: [".vncsv", ".csv"], displayName: "CSV sheet", icon: "icon.svg", creatable: false },
  ],
  priority: 20,
  capabilities: { hasToolbar: true, persistence: "immediate" },
  editorComponent(props) {
    const element = document.createElement("div");
    element.style.height = "100%";
    mount(element, props);
    return element;
  },
};

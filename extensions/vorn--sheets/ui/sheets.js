// Sheets: a grid over the Sheets back-end. A plain ES module: the default export is the
// extension definition the front-end registers; `mount` renders one sheet into an element.
// Every read and write goes through the back-end's verbs ("row list", "cell set", ...).

const ID = "vorn--sheets";
const PAGE = 200;

// Scoped to the root; the host's theme variables give the colours.
const STYLE = `
.vorn-sheets { display: flex; flex-direction: column; height: 100%; font: 13px system-ui, sans-serif; color: var(--fg, #1b1f24); }
.vorn-sheets .toolbar { display: flex; align-items: center; gap: 6px; padding: 6px 8px; border-bottom: 1px solid var(--border, #d0d5dc); }
.vorn-sheets .ref { min-width: 3.5em; font-weight: 600; }
.vorn-sheets .formula { flex: 1; min-width: 8em; font: 13px ui-monospace, monospace; padding: 3px 6px; }
.vorn-sheets .status { color: var(--danger, #b42318); }
.vorn-sheets .grid-wrap { flex: 1; overflow: auto; }
.vorn-sheets .grid { border-collapse: collapse; table-layout: fixed; }
.vorn-sheets .grid th, .vorn-sheets .grid td { border: 1px solid var(--border, #d0d5dc); padding: 2px 6px; height: 22px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.vorn-sheets .grid td { min-width: 90px; max-width: 240px; cursor: cell; }
.vorn-sheets .grid th { background: var(--panel, #f3f4f6); color: var(--muted, #4a5360); font-weight: 500; position: sticky; top: 0; }
.vorn-sheets .grid tr th:first-child { position: sticky; left: 0; min-width: 40px; text-align: right; }
.vorn-sheets .grid td.number { text-align: right; }
.vorn-sheets .grid td.selected { outline: 2px solid var(--accent, #1f6f52); outline-offset: -2px; }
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
      <button data-act="row">Add row</button><button data-act="col">Add column</button><span class="status"></span></div>
    <div class="grid-wrap"><table class="grid"></table></div>`;
  element.replaceChildren(root);
  const table = root.querySelector(".grid");
  const formula = root.querySelector(".formula");
  const status = root.querySelector(".status");
  let selected = null;
  let page = null;

  const report = (e) => (status.textContent = e ? String(e.message ?? e) : "");

  async function load() {
    try {
      page = await run("row", "list", file, "--offset", String(offset), "--limit", String(PAGE));
      render();
      report();
    } catch (e) {
      report(e);
    }
  }

  function render() {
    const width = Math.max(page.columns.length, ...page.rows.map((r) => r.length), 1);
    const head = ["<tr><th></th>"];
    for (let c = 0; c < width; c++) head.push(`<th>${escape(page.columns[c] ?? columnName(c))}</th>`);
    head.push("</tr>");
    const body = page.rows.map((cells, i) => {
      const r = offset + i;
      const tds = [];
      for (let c = 0; c < width; c++) {
        const number = cells[c]?.value?.type === "Number" ? ' class="number"' : "";
        tds.push(`<td data-r="${r}" data-c="${c}"${number}>${escape(shownValue(cells[c]))}</td>`);
      }
      return `<tr><th>${r + 1}</th>${tds.join("")}</tr>`;
    });
    table.innerHTML = head.join("") + body.join("");
    root.querySelector(".page").textContent = `${offset + 1}–${offset + page.rows.length} of ${page.totalRows}`;
    if (selected) select(selected.r, selected.c);
  }

  function cellAt(r, c) {
    return page?.rows[r - offset]?.[c];
  }

  function select(r, c) {
    selected = { r, c };
    table.querySelectorAll("td.selected").forEach((td) => td.classList.remove("selected"));
    table.querySelector(`td[data-r="${r}"][data-c="${c}"]`)?.classList.add("selected");
    root.querySelector(".ref").textContent = `${columnName(c)}${r + 1}`;
    formula.value = cellAt(r, c)?.raw_input ?? "";
  }

  async function commit(text) {
    if (!selected) return;
    try {
      await run("cell", "set", file, String(selected.r), String(selected.c), text);
      await load();
    } catch (e) {
      report(e);
    }
  }

  table.addEventListener("click", (ev) => {
    const td = ev.target.closest("td");
    if (td) select(Number(td.dataset.r), Number(td.dataset.c));
  });
  table.addEventListener("dblclick", (ev) => {
    if (ev.target.closest("td")) formula.focus();
  });
  formula.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") {
      commit(formula.value);
      if (selected) select(selected.r + 1, selected.c);
    }
  });
  root.querySelector(".toolbar").addEventListener("click", async (ev) => {
    const act = ev.target.dataset?.act;
    if (!act) return;
    try {
      if (act === "prev") offset = Math.max(0, offset - PAGE);
      if (act === "next" && page && offset + PAGE < page.totalRows) offset += PAGE;
      if (act === "row") await run("row", "add", file);
      if (act === "col") await run("column", "add", file);
      await load();
    } catch (e) {
      report(e);
    }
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

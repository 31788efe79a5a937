// Projects: columns of cards over the Projects back-end; cards move between columns by drag and
// drop ("card move"). A plain ES module: the default export is the extension definition; `mount`
// renders one board into an element.

const ID = "vorn--project";

// Scoped to the root; the host's theme variables give the colours.
const STYLE = `
.vorn-projects { display: flex; flex-direction: column; height: 100%; font: 13px system-ui, sans-serif; color: var(--fg, #1b1f24); }
.vorn-projects .toolbar { display: flex; align-items: center; gap: 8px; padding: 6px 8px; border-bottom: 1px solid var(--border, #d0d5dc); }
.vorn-projects .status { color: var(--danger, #b42318); }
.vorn-projects .columns { flex: 1; display: flex; align-items: flex-start; gap: 12px; padding: 12px; overflow: auto; }
.vorn-projects .column { flex: 0 0 260px; display: flex; flex-direction: column; gap: 8px; padding: 8px; border-radius: 8px; background: var(--panel, #f3f4f6); }
.vorn-projects .column header { display: flex; justify-content: space-between; font-weight: 600; }
.vorn-projects .column .count { color: var(--muted, #4a5360); font-weight: 400; }
.vorn-projects .cards { display: flex; flex-direction: column; gap: 6px; min-height: 40px; }
.vorn-projects .card { min-width: 0; border: 1px solid var(--border, #d0d5dc); border-left: 1px solid var(--border, #d0d5dc); border-radius: 6px; padding: 8px; background: var(--bg, #fff); cursor: grab; }
.vorn-projects .card.dragging { opacity: 0.5; }
.vorn-projects .column.over { outline: 2px dashed var(--accent, #1f6f52); }
.vorn-projects .tags { display: flex; flex-wrap: wrap; gap: 4px; }
.vorn-projects .tag { padding: 0 6px; border-radius: 8px; background: var(--panel, #f3f4f6); color: var(--muted, #4a5360); font-size: 11px; }
.vorn-projects .subtasks { color: var(--muted, #4a5360); font-size: 11px; }
.vorn-projects .add-card { align-self: flex-start; }
.vorn-projects input.new-name { font: inherit; padding: 3px 6px; }
`;

function invoker(props) {
  const invoke = props.invokeExtension ?? globalThis.VornAPI?.invokeExtension;
  if (!invoke) throw new Error("Projects needs invokeExtension from the host");
  return async (...request) => {
    const reply = await invoke(ID, request);
    const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (answer?.status === "error") throw new Error(answer.message ?? "the Projects back-end failed");
    return answer?.data ?? answer;
  };
}

function escape(text) {
  return String(text).replace(/[&<>"]/g, (ch) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[ch]);
}

export function mount(element, props) {
  const run = invoker(props);
  // The tab the front-end renders carries the file's path; `filePath` serves a host of its own.
  const file = props.filePath ?? props.tab?.path;
  const root = document.createElement("div");
  root.className = "vorn-projects";
  root.innerHTML = `<style>${STYLE}</style><div class="toolbar"><strong class="title"></strong>
      <button data-act="column">Add column</button><span class="status"></span></div><div class="columns"></div>`;
  element.replaceChildren(root);
  const columns = root.querySelector(".columns");
  const status = root.querySelector(".status");
  const report = (e) => (status.textContent = e ? String(e.message ?? e) : "");

  async function load() {
    try {
      render(await board());
      report();
    } catch (e) {
      report(e);
    }
  }

  // A new, empty file becomes a board with the default columns (init refuses a file with content).
  async function board() {
    try {
      return await run("list", file);
    } catch (e) {
      if (!String(e?.message ?? e).includes("holds no board")) throw e;
      await run("init", file).catch(() => {
        throw e;
      });
      return await run("list", file);
    }
  }

  // A name asked for in place, before `anchor`: Enter gives it, Escape or leaving the field drops it.
  function askName(anchor, label, done) {
    anchor.parentElement.querySelector("input.new-name")?.remove();
    const input = document.createElement("input");
    input.className = "new-name";
    input.setAttribute("aria-label", label);
    input.placeholder = label;
    anchor.before(input);
    input.focus();
    let settled = false;
    const finish = async (name) => {
      if (settled) return;
      settled = true;
      input.remove();
      if (!name) return;
      try {
        await done(name);
        await load();
      } catch (e) {
        report(e);
      }
    };
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") finish(input.value.trim());
      if (ev.key === "Escape") finish("");
    });
    input.addEventListener("blur", () => finish(""));
  }

  function render(board) {
    root.querySelector(".title").textContent = board.name ?? "Board";
    columns.innerHTML = board.columns
      .map(
        (col) => `<section class="column" data-column="${escape(col.id)}">
          <header>${escape(col.name)} <span class="count">${col.cards.length}</span></header>
          <div class="cards">${col.cards
            .map(
              (card) => `<article class="card" draggable="true" data-card="${escape(card.id)}">
                <div class="card-title">${escape(card.title)}</div>
                <div class="tags">${card.tags.map((t) => `<span class="tag">${escape(t)}</span>`).join("")}</div>
                ${card.subtasks.length ? `<div class="subtasks">${card.subtasks.filter((s) => s.done).length}/${card.subtasks.length}</div>` : ""}
              </article>`,
            )
            .join("")}</div>
          <button class="add-card" data-act="card">+ Add card</button>
        </section>`,
      )
      .join("");
  }

  // Where among a column's cards a drop at height y lands.
  function dropPosition(column, y) {
    const cards = [...column.querySelectorAll(".card:not(.dragging)")];
    const index = cards.findIndex((c) => y < c.getBoundingClientRect().top + c.offsetHeight / 2);
    return index < 0 ? cards.length : index;
  }

  async function move(cardId, columnId, position) {
    try {
      await run("card", "move", file, cardId, columnId, "--position", String(position));
      await load();
    } catch (e) {
      report(e);
    }
  }

  columns.addEventListener("dragstart", (ev) => {
    const card = ev.target.closest(".card");
    if (!card) return;
    card.classList.add("dragging");
    ev.dataTransfer?.setData("text/plain", card.dataset.card);
  });
  const highlight = (column) => columns.querySelectorAll(".column").forEach((c) => c.classList.toggle("over", c === column));
  columns.addEventListener("dragend", (ev) => {
    ev.target.closest(".card")?.classList.remove("dragging");
    highlight(null);
  });
  columns.addEventListener("dragover", (ev) => {
    const column = ev.target.closest(".column");
    if (column) ev.preventDefault();
    highlight(column);
  });
  columns.addEventListener("drop", (ev) => {
    const column = ev.target.closest(".column");
    highlight(null);
    const cardId = ev.dataTransfer?.getData("text/plain");
    if (!column || !cardId) return;
    ev.preventDefault();
    move(cardId, column.dataset.column, dropPosition(column, ev.clientY));
  });
  root.addEventListener("click", (ev) => {
    const act = ev.target.dataset?.act;
    if (act === "column") askName(ev.target, "Column name", (name) => run("column", "add", file, name));
    if (act === "card") {
      const column = ev.target.closest(".column").dataset.column;
      askName(ev.target, "Card title", (title) => run("card", "add", file, title, "--column", column));
    }
  });
  load();
  return { reload: load, move, dispose: () => element.replaceChildren() };
}

export default {
  id: ID,
  name: "Projects",
  version: "1.0.18",
  fileTypes: [{ extensions: [".vnpj"], displayName: "Project board", icon: "icon.svg", creatable: true }],
  priority: 20,
  capabilities: { hasToolbar: true, persistence: "immediate" },
  editorComponent(props) {
    const element = document.createElement("div");
    element.style.height = "100%";
    mount(element, props);
    return element;
  },
};

// Projects: columns of cards over the Projects back-end. Cards are added, edited in place (the
// Edit button or a double-click: title, description and column), deleted (Delete, then Confirm),
// and moved between columns by drag and drop or by their arrow buttons ("card move"); columns are
// added, renamed (a double-click on the name) and deleted when empty. A plain ES module: the
// default export is the extension definition; `mount` renders one board into an element.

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
.vorn-projects .card-description { color: var(--muted, #4a5360); font-size: 12px; white-space: pre-wrap; overflow-wrap: anywhere; }
.vorn-projects .card-actions { display: flex; gap: 4px; margin-top: 6px; }
.vorn-projects .card .card-actions button { font-size: 11px; padding: 1px 6px; }
.vorn-projects .card-editor { display: flex; flex-direction: column; gap: 6px; }
.vorn-projects .card-editor input, .vorn-projects .card-editor textarea, .vorn-projects .card-editor select { font: inherit; padding: 3px 6px; }
.vorn-projects .card-editor textarea { min-height: 4em; resize: vertical; }
.vorn-projects .column header .name { flex: 1; }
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
  let current = { columns: [] };
  let editing = null; // the id of the card whose editor is open

  // Writes and reloads run one after another, so that each reads what the one before it wrote.
  let queue = Promise.resolve();
  const serial = (task) => (queue = queue.then(task, task));
  const change = (write) =>
    serial(async () => {
      try {
        await write();
        render(await board());
        report();
      } catch (e) {
        report(e);
      }
    });
  const load = () => change(async () => {});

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
  function askName(anchor, label, done, initial = "", closed = () => {}) {
    anchor.parentElement.querySelector("input.new-name")?.remove();
    const input = document.createElement("input");
    input.className = "new-name";
    input.setAttribute("aria-label", label);
    input.placeholder = label;
    input.value = initial;
    anchor.before(input);
    input.focus();
    input.select();
    let settled = false;
    const finish = (name) => {
      if (settled) return;
      settled = true;
      input.remove();
      closed();
      if (!name || name === initial) return;
      change(() => done(name));
    };
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") finish(input.value.trim());
      if (ev.key === "Escape") finish("");
    });
    input.addEventListener("blur", () => finish(""));
  }

  const cardById = (id) => current.columns.flatMap((c) => c.cards).find((k) => k.id === id);
  const columnOf = (id) => current.columns.findIndex((c) => c.cards.some((k) => k.id === id));

  function render(data) {
    // An open editor outlives a reload: what was typed goes into the new one.
    const open = editing && columns.querySelector(`.card[data-card="${CSS.escape(editing)}"] .card-editor`);
    const typed = open && {
      title: open.querySelector(".edit-title").value,
      description: open.querySelector(".edit-description").value,
      column: open.querySelector(".edit-column").value,
      focus: open.contains(document.activeElement) ? document.activeElement.className : "",
    };
    current = data;
    root.querySelector(".title").textContent = data.name ?? "Board";
    const last = data.columns.length - 1;
    columns.innerHTML = data.columns
      .map(
        (col, i) => `<section class="column" data-column="${escape(col.id)}">
          <header><span class="name" title="Double-click to rename">${escape(col.name)}</span> <span class="count">${col.cards.length}</span></header>
          <div class="cards">${col.cards
            .map(
              (card) => `<article class="card" draggable="true" data-card="${escape(card.id)}">
                <div class="card-title">${escape(card.title)}</div>
                ${card.description ? `<div class="card-description">${escape(card.description)}</div>` : ""}
                <div class="tags">${card.tags.map((t) => `<span class="tag">${escape(t)}</span>`).join("")}</div>
                ${card.subtasks.length ? `<div class="subtasks">${card.subtasks.filter((s) => s.done).length}/${card.subtasks.length}</div>` : ""}
                <div class="card-actions">
                  <button data-act="left" aria-label="Move to ${escape(data.columns[i - 1]?.name ?? "")}" ${i === 0 ? "disabled" : ""}>◀</button>
                  <button data-act="right" aria-label="Move to ${escape(data.columns[i + 1]?.name ?? "")}" ${i === last ? "disabled" : ""}>▶</button>
                  <button data-act="edit">Edit</button><button data-act="delete">Delete</button>
                </div>
              </article>`,
            )
            .join("")}</div>
          <div class="card-actions"><button class="add-card" data-act="card">+ Add card</button>
            ${col.cards.length ? "" : `<button data-act="delete-column">Delete column</button>`}</div>
        </section>`,
      )
      .join("");
    const article = editing && columns.querySelector(`.card[data-card="${CSS.escape(editing)}"]`);
    if (article) editCard(article, typed);
    else editing = null;
  }

  // The card's editor in place of its face: title, description and column; Save writes only what
  // changed ("card edit", then "card move" to the end of another column), Cancel or Escape drops it.
  function editCard(article, typed = null) {
    const card = cardById(article.dataset.card);
    if (!card || article.querySelector(".card-editor")) return;
    editing = card.id;
    article.draggable = false;
    const options = current.columns
      .map((c) => `<option value="${escape(c.id)}"${c.id === card.columnId ? " selected" : ""}>${escape(c.name)}</option>`)
      .join("");
    article.innerHTML = `<div class="card-editor">
        <input class="edit-title" aria-label="Title">
        <textarea class="edit-description" aria-label="Description"></textarea>
        <select class="edit-column" aria-label="Column">${options}</select>
        <div class="card-actions"><button data-act="save">Save</button><button data-act="cancel">Cancel</button></div>
      </div>`;
    const title = article.querySelector(".edit-title");
    const description = article.querySelector(".edit-description");
    title.value = typed?.title ?? card.title ?? "";
    description.value = typed?.description ?? card.description ?? "";
    if (typed?.column && current.columns.some((c) => c.id === typed.column)) article.querySelector(".edit-column").value = typed.column;
    if (!typed || typed.focus) {
      const field = (typed?.focus && article.querySelector(`.card-editor .${typed.focus.split(" ")[0]}`)) || title;
      field.focus();
      if (!typed) title.select();
    }
    article.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") (ev.preventDefault(), closeEditor());
      if (ev.key === "Enter" && ev.target === title) (ev.preventDefault(), saveCard(article, card));
    });
  }

  function closeEditor() {
    editing = null;
    render(current);
  }

  function saveCard(article, card) {
    const title = article.querySelector(".edit-title").value.trim();
    const description = article.querySelector(".edit-description").value;
    const column = article.querySelector(".edit-column").value;
    if (!title) return report(new Error("a card's title cannot be empty"));
    editing = null;
    // "--flag=value" keeps a text that starts with "--" a value, not a flag.
    const edits = [];
    if (title !== card.title) edits.push(`--title=${title}`);
    if (description !== (card.description ?? "")) edits.push(`--description=${description}`);
    change(async () => {
      if (edits.length) await run("card", "edit", file, card.id, ...edits);
      if (column !== card.columnId) await run("card", "move", file, card.id, column);
    });
  }

  // Where among a column's cards a drop at height y lands.
  function dropPosition(column, y) {
    const cards = [...column.querySelectorAll(".card:not(.dragging)")];
    const index = cards.findIndex((c) => y < c.getBoundingClientRect().top + c.offsetHeight / 2);
    return index < 0 ? cards.length : index;
  }

  const move = (cardId, columnId, position) =>
    change(() =>
      run("card", "move", file, cardId, columnId, ...(position === undefined ? [] : ["--position", String(position)])),
    );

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
  columns.addEventListener("dblclick", (ev) => {
    const name = ev.target.closest(".column header .name");
    if (name) {
      const id = name.closest(".column").dataset.column;
      const col = current.columns.find((c) => c.id === id);
      name.hidden = true;
      const shown = () => (name.hidden = false);
      askName(name, "Column name", (n) => run("column", "rename", file, id, `--name=${n}`), col?.name ?? "", shown);
      return;
    }
    const article = ev.target.closest(".card");
    if (article && !ev.target.closest("button, input, textarea, select")) editCard(article);
  });
  root.addEventListener("click", (ev) => {
    const button = ev.target.closest("button");
    const act = button?.dataset.act;
    if (!act) return;
    const article = button.closest(".card");
    const cardId = article?.dataset.card;
    if (act === "column") askName(button, "Column name", (name) => run("column", "add", file, `--name=${name}`));
    if (act === "card") {
      const column = button.closest(".column").dataset.column;
      askName(button, "Card title", (title) => run("card", "add", file, `--title=${title}`, "--column", column));
    }
    if (act === "delete-column") change(() => run("column", "delete", file, button.closest(".column").dataset.column));
    if (!cardId) return;
    if (act === "edit") editCard(article);
    if (act === "save") saveCard(article, cardById(cardId));
    if (act === "cancel") closeEditor();
    if (act === "left" || act === "right") {
      const to = current.columns[columnOf(cardId) + (act === "left" ? -1 : 1)];
      if (to) move(cardId, to.id);
    }
    // A card goes only on a second, confirming click.
    if (act === "delete") {
      button.dataset.act = "confirm-delete";
      button.textContent = "Confirm delete";
    }
    if (act === "confirm-delete") change(() => run("card", "delete", file, cardId));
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

// Projects: columns of cards over the Projects back-end; cards move between columns by drag and
// drop ("card move"). A plain ES module: the default export is the extension definition; `mount`
// renders one board into an element.

const ID = "vorn--project";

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
  const file = props.filePath;
  const root = document.createElement("div");
  root.className = "vorn-projects";
  root.innerHTML = `<div class="toolbar"><strong class="title"></strong>
      <button data-act="column">Add column</button><span class="status"></span></div><div class="columns"></div>`;
  element.replaceChildren(root);
  const columns = root.querySelector(".columns");
  const status = root.querySelector(".status");
  const report = (e) => (status.textContent = e ? String(e.message ?? e) : "");

  async function load() {
    try {
      render(await run("list", file));
      report();
    } catch (e) {
      report(e);
    }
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
  columns.addEventListener("dragend", (ev) => ev.target.closest(".card")?.classList.remove("dragging"));
  columns.addEventListener("dragover", (ev) => {
    if (ev.target.closest(".column")) ev.preventDefault();
  });
  columns.addEventListener("drop", (ev) => {
    const column = ev.target.closest(".column");
    const cardId = ev.dataTransfer?.getData("text/plain");
    if (!column || !cardId) return;
    ev.preventDefault();
    move(cardId, column.dataset.column, dropPosition(column, ev.clientY));
  });
  root.addEventListener("click", async (ev) => {
    const act = ev.target.dataset?.act;
    try {
      if (act === "column") {
        const name = globalThis.prompt?.("Column name") ?? "";
        if (name) await run("column", "add", file, name);
      } else if (act === "card") {
        const title = globalThis.prompt?.("Card title") ?? "";
        if (title) await run("card", "add", file, title, "--column", ev.target.closest(".column").dataset.column);
      } else {
        return;
      }
      await load();
    } catch (e) {
      report(e);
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

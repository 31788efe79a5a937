// Tavlo: the pages' shapes drawn on a canvas that fills its pane, with pan, zoom, select, move,
// add, label (double-click or Enter) and delete (the Delete key or the toolbar), and pages that
// are added, renamed and deleted; every change is written through the back-end's verbs ("shape
// add", "shape edit", "shape delete", "page add", ...). A plain ES
// module: the default export is the extension definition; `mount` renders one board into an
// element.

const ID = "vorn--tavlo";
const TYPES = ["rectangle", "ellipse", "line", "polygon", "path", "marker", "text", "image"];

// Scoped to the root; the host's theme variables give the colours.
const STYLE = `
.vorn-tavlo { display: flex; flex-direction: column; height: 100%; min-height: 0; font: 13px system-ui, sans-serif; color: var(--fg, #1b1f24); }
.vorn-tavlo .toolbar { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; padding: 6px 8px; border-bottom: 1px solid var(--border, #d0d5dc); }
.vorn-tavlo .status { color: var(--danger, #b42318); }
.vorn-tavlo .stage { position: relative; flex: 1; min-height: 120px; overflow: hidden; background: #fff; }
.vorn-tavlo .board { position: absolute; inset: 0; width: 100%; height: 100%; display: block; touch-action: none; cursor: default; outline: none; }
.vorn-tavlo .board:focus-visible { box-shadow: inset 0 0 0 2px var(--accent, #1f6f52); }
.vorn-tavlo .label-editor { position: absolute; box-sizing: border-box; min-width: 120px; font: 14px sans-serif; padding: 2px 4px; border: 1px solid #3a5bd9; }
`;

const LABEL_FONT = "14px sans-serif";
const LINE_HEIGHT = 18;

function invoker(props) {
  const invoke = props.invokeExtension ?? globalThis.VornAPI?.invokeExtension;
  if (!invoke) throw new Error("Tavlo needs invokeExtension from the host");
  return async (...request) => {
    const reply = await invoke(ID, request);
    const answer = typeof reply === "string" ? JSON.parse(reply) : reply;
    if (answer?.status === "error") throw new Error(answer.message ?? "the Tavlo back-end failed");
    return answer?.data ?? answer;
  };
}

// The shape under a board point, topmost first.
export function hitTest(shapes, x, y) {
  for (let i = shapes.length - 1; i >= 0; i--) {
    const s = shapes[i];
    const w = s.width ?? 100, h = s.height ?? 100;
    if (x >= s.x && x <= s.x + w && y >= s.y && y <= s.y + h) return s;
  }
  return null;
}

function drawShape(ctx, s, selected) {
  const w = s.width ?? 100, h = s.height ?? 100;
  ctx.save();
  ctx.translate(s.x + w / 2, s.y + h / 2);
  ctx.rotate(((s.rotation ?? 0) * Math.PI) / 180);
  ctx.translate(-w / 2, -h / 2);
  ctx.fillStyle = s.fill ?? (s.type === "marker" ? "#ffd34d" : "#dde6ff");
  ctx.strokeStyle = s.stroke ?? "#3a5bd9";
  ctx.lineWidth = 2;
  ctx.beginPath();
  if (s.type === "ellipse") ctx.ellipse(w / 2, h / 2, w / 2, h / 2, 0, 0, 2 * Math.PI);
  else if (s.type === "line") (ctx.moveTo(0, 0), ctx.lineTo(w, h));
  else if ((s.type === "polygon" || s.type === "path") && Array.isArray(s.points) && s.points.length) {
    ctx.moveTo(s.points[0][0] - s.x, s.points[0][1] - s.y);
    for (const [px, py] of s.points.slice(1)) ctx.lineTo(px - s.x, py - s.y);
    if (s.type === "polygon") ctx.closePath();
  } else ctx.rect(0, 0, w, h);
  if (s.type !== "line" && s.type !== "path" && s.type !== "text") ctx.fill();
  if (s.type !== "text") ctx.stroke();
  if (s.text) {
    // A text shape's words start at its top left; any other shape's label sits in its middle.
    const lines = String(s.text).split("\n");
    ctx.fillStyle = "#111";
    ctx.font = LABEL_FONT;
    if (s.type === "text") {
      lines.forEach((line, i) => ctx.fillText(line, 6, LINE_HEIGHT * (i + 1)));
    } else {
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      const top = h / 2 - (LINE_HEIGHT * (lines.length - 1)) / 2;
      lines.forEach((line, i) => ctx.fillText(line, w / 2, top + LINE_HEIGHT * i, Math.max(w - 8, 8)));
    }
  }
  if (selected) {
    ctx.setLineDash([4, 3]);
    ctx.strokeStyle = "#e0245e";
    ctx.strokeRect(-3, -3, w + 6, h + 6);
  }
  ctx.restore();
}

export function mount(element, props) {
  const run = invoker(props);
  // The tab the front-end renders carries the file's path; `filePath` serves a host of its own.
  const file = props.filePath ?? props.tab?.path;
  const root = document.createElement("div");
  root.className = "vorn-tavlo";
  root.innerHTML = `<style>${STYLE}</style><div class="toolbar"><select class="pages" aria-label="Page"></select>
      <button data-act="add-page">Add page</button><button data-act="rename-page" disabled>Rename page</button><button class="delete-page" data-act="delete-page" disabled>Delete page</button>
      <select class="type" aria-label="Shape type">${TYPES.map((t) => `<option>${t}</option>`).join("")}</select>
      <button data-act="add">Add shape</button><button data-act="label" disabled>Edit label</button><button data-act="delete" disabled>Delete shape</button>
      <button data-act="zoom-in" aria-label="Zoom in">+</button><button data-act="zoom-out" aria-label="Zoom out">−</button>
      <span class="status"></span></div><div class="stage"><canvas class="board" tabindex="0" aria-label="Board"></canvas></div>`;
  element.replaceChildren(root);
  const stage = root.querySelector(".stage");
  const canvas = root.querySelector("canvas");
  const ctx = canvas.getContext("2d");
  const pagesSelect = root.querySelector(".pages");
  const status = root.querySelector(".status");
  const view = { x: 0, y: 0, zoom: 1 };
  let shapes = [];
  let selected = null;
  let drag = null;
  let label = null; // the open label editor: { input, id }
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

  const toBoard = (ev) => {
    const r = canvas.getBoundingClientRect();
    return { x: (ev.clientX - r.left) / view.zoom + view.x, y: (ev.clientY - r.top) / view.zoom + view.y };
  };

  function draw() {
    const scale = window.devicePixelRatio || 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(view.zoom * scale, 0, 0, view.zoom * scale, -view.x * view.zoom * scale, -view.y * view.zoom * scale);
    for (const s of shapes) drawShape(ctx, s, s.id === selected?.id);
    for (const act of ["label", "delete"]) root.querySelector(`[data-act="${act}"]`).disabled = !selected;
    if (label) place(label);
  }

  // The canvas takes the stage's size in device pixels, and follows it when the pane changes.
  function fit() {
    const scale = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(stage.clientWidth * scale));
    const height = Math.max(1, Math.round(stage.clientHeight * scale));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    draw();
  }
  const resizes = typeof ResizeObserver === "function" ? new ResizeObserver(fit) : null;
  resizes?.observe(stage);
  fit();

  async function loadNow() {
    const { pages } = await run("page", "list", file);
    const current = pagesSelect.value;
    pagesSelect.replaceChildren(...pages.map((p) => new Option(p.name ?? p.id, p.id)));
    if (pages.some((p) => p.id === current)) pagesSelect.value = current;
    shapes = pagesSelect.value ? (await run("shape", "list", file, "--page", pagesSelect.value)).shapes : [];
    if (selected) selected = shapes.find((s) => s.id === selected.id) ?? null;
    root.querySelector('[data-act="rename-page"]').disabled = pages.length === 0;
    // A board keeps at least one page.
    const drop = root.querySelector(".delete-page");
    drop.disabled = pages.length <= 1;
    drop.dataset.act = "delete-page";
    drop.textContent = "Delete page";
    if (label && !shapes.some((s) => s.id === label.id)) closeLabel();
    draw();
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

  // The label editor sits over its shape, in the stage's coordinates.
  function place({ input, id }) {
    const s = shapes.find((x) => x.id === id);
    if (!s) return;
    const w = (s.width ?? 100) * view.zoom;
    input.style.left = `${(s.x - view.x) * view.zoom}px`;
    input.style.top = `${(s.y - view.y) * view.zoom + Math.max(0, ((s.height ?? 100) * view.zoom) / 2 - 14)}px`;
    input.style.width = `${Math.max(120, w)}px`;
  }

  function openLabel(shape) {
    closeLabel();
    const input = document.createElement("input");
    input.className = "label-editor";
    input.setAttribute("aria-label", "Shape label");
    input.value = shape.text ?? "";
    label = { input, id: shape.id, from: input.value };
    stage.append(input);
    place(label);
    input.focus();
    input.select();
    const editor = label;
    input.addEventListener("keydown", (ev) => {
      ev.stopPropagation();
      if (ev.key === "Enter") commitLabel(editor);
      if (ev.key === "Escape") (closeLabel(), canvas.focus());
    });
    input.addEventListener("blur", () => commitLabel(editor, false));
  }

  function closeLabel() {
    const open = label;
    label = null;
    open?.input.remove();
  }

  // Writes the label unless it is unchanged; `refocus` gives the keys back to the board.
  function commitLabel(editor, refocus = true) {
    if (label !== editor) return;
    const text = editor.input.value;
    closeLabel();
    if (refocus) canvas.focus();
    if (text === editor.from) return;
    // The board shows the new label at once; the reload after the write confirms it.
    const shape = shapes.find((s) => s.id === editor.id);
    if (shape) shape.text = text;
    draw();
    // "--text=" keeps a label that starts with "--" a value, not a flag.
    change(() => run("shape", "edit", file, editor.id, `--text=${text}`));
  }

  function remove(shape) {
    if (label?.id === shape.id) closeLabel();
    selected = null;
    shapes = shapes.filter((s) => s.id !== shape.id);
    draw();
    change(() => run("shape", "delete", file, shape.id));
  }

  canvas.addEventListener("pointerdown", (ev) => {
    const p = toBoard(ev);
    selected = hitTest(shapes, p.x, p.y);
    drag = selected ? { kind: "move", from: p, x: selected.x, y: selected.y } : { kind: "pan", from: p, view: { ...view } };
    // The drag ends where the pointer is let go, inside the canvas or not.
    canvas.setPointerCapture?.(ev.pointerId);
    canvas.focus();
    draw();
  });
  canvas.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    const p = toBoard(ev);
    if (drag.kind === "move") {
      if (!selected) return;
      selected.x = Math.round(drag.x + (p.x - drag.from.x));
      selected.y = Math.round(drag.y + (p.y - drag.from.y));
    } else {
      view.x = drag.view.x - (ev.movementX ?? 0) / view.zoom;
      view.y = drag.view.y - (ev.movementY ?? 0) / view.zoom;
      drag.view = { ...view };
    }
    draw();
  });
  canvas.addEventListener("pointerup", () => {
    const done = drag;
    drag = null;
    const moved = selected;
    if (done?.kind !== "move" || !moved || (moved.x === done.x && moved.y === done.y)) return;
    change(() => run("shape", "edit", file, moved.id, "--x", String(moved.x), "--y", String(moved.y)));
  });
  canvas.addEventListener("dblclick", (ev) => {
    const p = toBoard(ev);
    const hit = hitTest(shapes, p.x, p.y);
    if (hit) openLabel(hit);
  });
  canvas.addEventListener("keydown", (ev) => {
    if (!selected) return;
    if (ev.key === "Delete" || ev.key === "Backspace") {
      ev.preventDefault();
      remove(selected);
    } else if (ev.key === "Enter" || ev.key === "F2") {
      ev.preventDefault();
      openLabel(selected);
    } else if (ev.key === "Escape") {
      selected = null;
      draw();
    }
  });
  canvas.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    view.zoom = Math.min(8, Math.max(0.1, view.zoom * (ev.deltaY < 0 ? 1.1 : 1 / 1.1)));
    draw();
  });
  // The page's new name asked for in the toolbar: Enter gives it, Escape or leaving drops it.
  function renamePage(anchor) {
    root.querySelector("input.page-name")?.remove();
    const id = pagesSelect.value;
    const input = document.createElement("input");
    input.className = "page-name";
    input.setAttribute("aria-label", "Page name");
    input.value = pagesSelect.selectedOptions[0]?.textContent ?? "";
    anchor.after(input);
    input.focus();
    input.select();
    let settled = false;
    const finish = (name) => {
      if (settled) return;
      settled = true;
      input.remove();
      if (name) change(() => run("page", "rename", file, id, `--name=${name}`));
    };
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") finish(input.value.trim());
      if (ev.key === "Escape") finish("");
    });
    input.addEventListener("blur", () => finish(""));
  }

  pagesSelect.addEventListener("change", () => {
    closeLabel();
    selected = null;
    load();
  });
  root.querySelector(".toolbar").addEventListener("click", (ev) => {
    const act = ev.target.dataset?.act;
    if (act === "zoom-in" || act === "zoom-out") {
      view.zoom = Math.min(8, Math.max(0.1, view.zoom * (act === "zoom-in" ? 1.25 : 0.8)));
      return draw();
    }
    if (act === "label" && selected) return openLabel(selected);
    if (act === "add-page") {
      return change(async () => {
        const page = await run("page", "add", file);
        pagesSelect.append(new Option(page.name ?? page.id, page.id));
        pagesSelect.value = page.id;
        selected = null;
        closeLabel();
      });
    }
    if (act === "rename-page" && pagesSelect.value) return renamePage(ev.target);
    // A page and its shapes go only on a second, confirming click.
    if (act === "delete-page") {
      ev.target.dataset.act = "confirm-delete-page";
      ev.target.textContent = "Confirm delete page";
      return;
    }
    if (act === "confirm-delete-page" && pagesSelect.value) {
      const id = pagesSelect.value;
      selected = null;
      closeLabel();
      return change(() => run("page", "delete", file, id));
    }
    if (act === "delete" && selected) return remove(selected);
    if (act !== "add") return;
    const type = root.querySelector(".type").value;
    const x = Math.round(view.x + 40), y = Math.round(view.y + 40);
    change(async () => {
      // A new board has no page yet: its first shape brings one.
      if (!pagesSelect.value) {
        const page = await run("page", "add", file, "Page 1");
        pagesSelect.replaceChildren(new Option(page.name ?? page.id, page.id));
      }
      selected = await run("shape", "add", file, type, "--page", pagesSelect.value, "--x", String(x), "--y", String(y));
    });
  });
  load();
  return {
    reload: load,
    view,
    dispose: () => {
      resizes?.disconnect();
      element.replaceChildren();
    },
  };
}

export default {
  id: ID,
  name: "Tavlo",
  version: "1.0.62",
  fileTypes: [
    { extensions: [".tvwb"], displayName: "Whiteboard", icon: "icon.svg", creatable: true },
    { extensions: [".tvdc"], displayName: "Board document", icon: "icon.svg", creatable: true },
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

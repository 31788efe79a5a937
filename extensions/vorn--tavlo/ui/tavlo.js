// Tavlo: the pages' shapes drawn on a canvas with pan, zoom, select, move and add; every change
// is written through the back-end's verbs ("shape add", "shape edit"). A plain ES module: the
// default export is the extension definition; `mount` renders one board into an element.

const ID = "vorn--tavlo";
const TYPES = ["rectangle", "ellipse", "line", "polygon", "path", "marker", "text", "image"];

// Scoped to the root; the host's theme variables give the colours.
const STYLE = `
.vorn-tavlo { display: flex; flex-direction: column; height: 100%; font: 13px system-ui, sans-serif; color: var(--fg, #1b1f24); }
.vorn-tavlo .toolbar { display: flex; align-items: center; gap: 6px; padding: 6px 8px; border-bottom: 1px solid var(--border, #d0d5dc); }
.vorn-tavlo .status { color: var(--danger, #b42318); }
.vorn-tavlo .board { align-self: flex-start; margin: 8px; border: 1px solid var(--border, #d0d5dc); background: #fff; touch-action: none; cursor: default; }
`;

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
    ctx.fillStyle = "#111";
    ctx.font = "14px sans-serif";
    ctx.fillText(s.text, 6, 18);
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
      <select class="type" aria-label="Shape type">${TYPES.map((t) => `<option>${t}</option>`).join("")}</select>
      <button data-act="add">Add shape</button><button data-act="zoom-in" aria-label="Zoom in">+</button><button data-act="zoom-out" aria-label="Zoom out">−</button>
      <span class="status"></span></div><canvas class="board" width="960" height="640"></canvas>`;
  element.replaceChildren(root);
  const canvas = root.querySelector("canvas");
  const ctx = canvas.getContext("2d");
  const pagesSelect = root.querySelector(".pages");
  const status = root.querySelector(".status");
  const view = { x: 0, y: 0, zoom: 1 };
  let shapes = [];
  let selected = null;
  let drag = null;
  const report = (e) => (status.textContent = e ? String(e.message ?? e) : "");

  const toBoard = (ev) => {
    const r = canvas.getBoundingClientRect();
    return { x: (ev.clientX - r.left) / view.zoom + view.x, y: (ev.clientY - r.top) / view.zoom + view.y };
  };

  function draw() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(view.zoom, 0, 0, view.zoom, -view.x * view.zoom, -view.y * view.zoom);
    for (const s of shapes) drawShape(ctx, s, s.id === selected?.id);
  }

  async function load() {
    try {
      const { pages } = await run("page", "list", file);
      const current = pagesSelect.value;
      pagesSelect.replaceChildren(...pages.map((p) => new Option(p.name ?? p.id, p.id)));
      if (pages.some((p) => p.id === current)) pagesSelect.value = current;
      shapes = pagesSelect.value ? (await run("shape", "list", file, "--page", pagesSelect.value)).shapes : [];
      if (selected) selected = shapes.find((s) => s.id === selected.id) ?? null;
      draw();
      report();
    } catch (e) {
      report(e);
    }
  }

  canvas.addEventListener("pointerdown", (ev) => {
    const p = toBoard(ev);
    selected = hitTest(shapes, p.x, p.y);
    drag = selected ? { kind: "move", from: p, x: selected.x, y: selected.y } : { kind: "pan", from: p, view: { ...view } };
    // The drag ends where the pointer is let go, inside the canvas or not.
    canvas.setPointerCapture?.(ev.pointerId);
    draw();
  });
  canvas.addEventListener("pointermove", (ev) => {
    if (!drag) return;
    const p = toBoard(ev);
    if (drag.kind === "move") {
      selected.x = Math.round(drag.x + (p.x - drag.from.x));
      selected.y = Math.round(drag.y + (p.y - drag.from.y));
    } else {
      view.x = drag.view.x - (ev.movementX ?? 0) / view.zoom;
      view.y = drag.view.y - (ev.movementY ?? 0) / view.zoom;
      drag.view = { ...view };
    }
    draw();
  });
  canvas.addEventListener("pointerup", async () => {
    const done = drag;
    drag = null;
    if (done?.kind !== "move" || (selected.x === done.x && selected.y === done.y)) return;
    try {
      await run("shape", "edit", file, selected.id, "--x", String(selected.x), "--y", String(selected.y));
      await load();
    } catch (e) {
      report(e);
    }
  });
  canvas.addEventListener("wheel", (ev) => {
    ev.preventDefault();
    view.zoom = Math.min(8, Math.max(0.1, view.zoom * (ev.deltaY < 0 ? 1.1 : 1 / 1.1)));
    draw();
  });
  pagesSelect.addEventListener("change", load);
  root.querySelector(".toolbar").addEventListener("click", async (ev) => {
    const act = ev.target.dataset?.act;
    if (act === "zoom-in" || act === "zoom-out") {
      view.zoom = Math.min(8, Math.max(0.1, view.zoom * (act === "zoom-in" ? 1.25 : 0.8)));
      return draw();
    }
    if (act !== "add") return;
    try {
      const type = root.querySelector(".type").value;
      const x = Math.round(view.x + 40), y = Math.round(view.y + 40);
      // A new board has no page yet: its first shape brings one.
      if (!pagesSelect.value) {
        const page = await run("page", "add", file, "Page 1");
        pagesSelect.replaceChildren(new Option(page.name ?? page.id, page.id));
      }
      selected = await run("shape", "add", file, type, "--page", pagesSelect.value, "--x", String(x), "--y", String(y));
      await load();
    } catch (e) {
      report(e);
    }
  });
  load();
  return { reload: load, view, dispose: () => element.replaceChildren() };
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

// Panes side by side, each with its tabs in order and its active tab; pure functions over the
// layout so that the store and the tests share them.
export interface Pane {
  id: string;
  tabs: string[];
  activeTab: string | null;
}
export interface Layout {
  panes: Pane[];
  activePane: string;
}

export const MAIN_PANE = "pane-main";

export const emptyLayout = (): Layout => ({ panes: [{ id: MAIN_PANE, tabs: [], activeTab: null }], activePane: MAIN_PANE });

const newId = () =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `pane-${Date.now()}-${Math.random()}`;

// The panes follow the tabs: closed tabs leave every pane, empty panes go (unless all are empty),
// a tab in no pane joins the active pane, the pane holding the active tab marks it, and a gone
// active pane hands over to the first.
export function follow(layout: Layout, tabIds: string[], activeTab: string | null): Layout {
  const open = new Set(tabIds);
  let panes = layout.panes.map((p) => {
    const tabs = p.tabs.filter((t) => open.has(t));
    const active = p.activeTab && tabs.includes(p.activeTab) ? p.activeTab : (tabs[tabs.length - 1] ?? null);
    return { ...p, tabs, activeTab: active };
  });
  const placed = new Set(panes.flatMap((p) => p.tabs));
  const missing = tabIds.filter((t) => !placed.has(t));
  const nonEmpty = panes.filter((p) => p.tabs.length > 0);
  if (nonEmpty.length > 0) panes = nonEmpty;
  else panes = [panes[0] ?? { id: MAIN_PANE, tabs: [], activeTab: null }];
  let activePane = panes.some((p) => p.id === layout.activePane) ? layout.activePane : panes[0].id;
  if (missing.length > 0) {
    panes = panes.map((p) => (p.id === activePane ? { ...p, tabs: [...p.tabs, ...missing], activeTab: p.activeTab ?? missing[0] } : p));
  }
  if (activeTab) {
    const holder = panes.find((p) => p.tabs.includes(activeTab));
    if (holder) {
      panes = panes.map((p) => (p === holder ? { ...p, activeTab } : p));
      activePane = holder.id;
    }
  }
  return { panes, activePane };
}

export function closePane(layout: Layout, paneId: string): Layout {
  if (layout.panes.length <= 1) return layout;
  const panes = layout.panes.filter((p) => p.id !== paneId);
  return { panes, activePane: panes[0].id };
}

export function removeTab(layout: Layout, paneId: string, tabId: string): Layout {
  return {
    ...layout,
    panes: layout.panes.map((p) => {
      if (p.id !== paneId) return p;
      const tabs = p.tabs.filter((t) => t !== tabId);
      return { ...p, tabs, activeTab: p.activeTab === tabId ? (tabs[tabs.length - 1] ?? null) : p.activeTab };
    }),
  };
}

export function moveTab(layout: Layout, tabId: string, toPane: string, index?: number): Layout {
  let panes = layout.panes.map((p) => (p.tabs.includes(tabId) ? removeTab({ ...layout, panes: [p] }, p.id, tabId).panes[0] : p));
  panes = panes.map((p) => {
    if (p.id !== toPane) return p;
    const tabs = [...p.tabs];
    tabs.splice(index === undefined ? tabs.length : Math.max(0, Math.min(index, tabs.length)), 0, tabId);
    return { ...p, tabs, activeTab: tabId };
  });
  panes = panes.filter((p) => p.id === toPane || p.tabs.length > 0);
  return { panes, activePane: toPane };
}

export function replaceTab(layout: Layout, paneId: string, oldTab: string, newTab: string): Layout {
  return {
    ...layout,
    panes: layout.panes.map((p) =>
      p.id !== paneId
        ? p
        : { ...p, tabs: p.tabs.map((t) => (t === oldTab ? newTab : t)), activeTab: p.activeTab === oldTab ? newTab : p.activeTab },
    ),
  };
}

export function reorderTab(layout: Layout, paneId: string, tabId: string, index: number): Layout {
  return {
    ...layout,
    panes: layout.panes.map((p) => {
      if (p.id !== paneId || !p.tabs.includes(tabId)) return p;
      const tabs = p.tabs.filter((t) => t !== tabId);
      tabs.splice(Math.max(0, Math.min(index, tabs.length)), 0, tabId);
      return { ...p, tabs };
    }),
  };
}

export function split(layout: Layout, tabId: string, targetPane: string, side: "left" | "right", id = newId()): Layout {
  let panes = layout.panes.map((p) => (p.tabs.includes(tabId) ? removeTab({ ...layout, panes: [p] }, p.id, tabId).panes[0] : p));
  const fresh: Pane = { id, tabs: [tabId], activeTab: tabId };
  const at = panes.findIndex((p) => p.id === targetPane);
  const pos = at < 0 ? panes.length : side === "left" ? at : at + 1;
  panes.splice(pos, 0, fresh);
  panes = panes.filter((p) => p.id === id || p.tabs.length > 0);
  return { panes, activePane: id };
}

// Layout state.
import { createStore } from "solid-js/store";

export interface UiState {
  panelsVisible: boolean;
  appBarVisible: boolean;
  toolbarVisible: boolean;
  fullScreen: boolean;
  homeVisible: boolean;
  settingsOpen: boolean;
  searchMode: null | "file" | "replace" | "global" | "global-replace";
  marketplaceOpen: boolean;
  peerDiscoveryOpen: boolean;
  initializing: boolean;
  syncStatusText: string;
  dragOverlay: string | null;
  fileListRefresh: number;
}

const [ui, setUi] = createStore<UiState>({
  panelsVisible: true,
  appBarVisible: true,
  toolbarVisible: false,
  fullScreen: false,
  homeVisible: false,
  settingsOpen: false,
  searchMode: null,
  marketplaceOpen: false,
  peerDiscoveryOpen: false,
  initializing: true,
  syncStatusText: "",
  dragOverlay: null,
  fileListRefresh: 0,
});

export const uiStore = { ui, setUi };
export { ui, setUi };

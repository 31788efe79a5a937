// Window functions of the shell. The page draws its own title bar; full screen is the page's own
// mode and the title is drawn by the page, so neither is asked of the shell.
import { invoke } from "./core";

export const minimize = () => invoke<null>("plugin:window|minimize");
export const toggleMaximize = () => invoke<null>("plugin:window|toggle_maximize");
export const isMaximized = () => invoke<boolean>("plugin:window|is_maximized");
export const close = () => invoke<null>("plugin:window|close");
export const destroy = () => invoke<null>("plugin:window|destroy");
export const startDragging = () => invoke<null>("plugin:window|start_dragging");
export const setFocus = () => invoke<null>("plugin:window|set_focus");

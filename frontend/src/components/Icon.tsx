// The app's icons, drawn as SVG so that they show whatever fonts the desktop has (symbol and emoji
// characters are missing from many Linux desktops and show as empty boxes there).
import type { JSX } from "solid-js";

const PATHS = {
  undo: "M9 14 4 9l5-5M4 9h10.5a5.5 5.5 0 0 1 0 11H11",
  redo: "m15 14 5-5-5-5M20 9H9.5a5.5 5.5 0 0 0 0 11H13",
  home: "M3 10.5 12 3l9 7.5M5 9v12h5v-6h4v6h5V9",
  marketplace: "M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
  minimize: "M5 12h14",
  maximize: "M5 5h14v14H5z",
  close: "M6 6l12 12M18 6 6 18",
  plus: "M12 5v14M5 12h14",
  openFolder: "M3 6h6l2 2h10v11H3zM14 12h5M16.5 9.5 19 12l-2.5 2.5",
  folderPlus: "M3 6h6l2 2h10v11H3zM12 11v6M9 14h6",
  folder: "M3 6h6l2 2h10v11H3z",
  file: "M6 3h8l4 4v14H6zM14 3v4h4",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  link: "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1",
  quote: "M7 7h4v4c0 3-2 5-4 6M15 7h4v4c0 3-2 5-4 6",
  task: "M4 4h16v16H4zM8 12l3 3 5-6",
  chevronDown: "m6 9 6 6 6-6",
  chevronRight: "m9 6 6 6-6 6",
  swap: "M8 4v16M4 8l4-4 4 4M16 20V4M12 16l4 4 4-4",
  up: "M12 19V5M6 11l6-6 6 6",
  down: "M12 5v14M6 13l6 6 6-6",
  left: "M19 12H5M11 6l-6 6 6 6",
  right: "M5 12h14M13 6l6 6-6 6",
} as const;

export type IconName = keyof typeof PATHS;

export function Icon(props: { name: IconName; size?: number; class?: string; style?: JSX.CSSProperties }) {
  const size = () => props.size ?? 16;
  return (
    <svg
      class={"icon" + (props.class ? " " + props.class : "")}
      data-icon={props.name}
      width={size()}
      height={size()}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      style={props.style}
    >
      <path d={PATHS[props.name]} />
    </svg>
  );
}

// The four core apps as extension definitions.
import { lazy } from "solid-js";
import type { ExtensionDef } from "../stores/extensions";
import { TextEditorApp } from "../components/Toolbar";
import { textClipboard, textHistory } from "./textEditorProviders";
import type { Tab } from "../stores/files";

// The viewers and the folder browser load when a tab first needs them.
const ImageViewer = lazy(() => import("../components/CoreApps").then((m) => ({ default: m.ImageViewer })));
const JsonViewer = lazy(() => import("../components/CoreApps").then((m) => ({ default: m.JsonViewer })));
const FolderBrowser = lazy(() => import("../components/FolderBrowser").then((m) => ({ default: m.FolderBrowser })));

const ft = (displayName: string, extensions: string[], creatable = true) => ({ displayName, extensions, creatable });

export function coreApps(): ExtensionDef[] {
  return [
    {
      id: "text-editor",
      name: "Text Editor",
      priority: 0,
      fileTypes: [
        ft("Plain Text", [".txt", ".log", ".ini", ".cfg"]),
        ft("Markdown", [".md", ".markdown"]),
        ft("JSON", [".json"]),
        ft("JavaScript", [".js", ".mjs", ".cjs"]),
        ft("TypeScript", [".ts", ".mts", ".cts"]),
        ft("JSX/TSX", [".jsx", ".tsx"]),
        ft("CSS", [".css", ".scss", ".less"]),
        ft("HTML", [".html", ".htm"]),
        ft("XML", [".xml", ".svg"]),
        ft("YAML", [".yaml", ".yml"]),
        ft("TOML", [".toml"]),
        ft("Shell", [".sh", ".bash", ".zsh"]),
        ft("Windows Script", [".bat", ".cmd", ".ps1"]),
        ft("Python", [".py"]),
        ft("Rust", [".rs"]),
        ft("Go", [".go"]),
        ft("Java", [".java"]),
        ft("C/C++", [".c", ".cpp", ".h", ".hpp"]),
        ft("SQL", [".sql"]),
        ft("GraphQL", [".graphql", ".gql"]),
      ],
      editorComponent: TextEditorApp,
      capabilities: {
        hasToolbar: (tab: Tab) => tab.fileType === "markdown" || tab.fileType === "html",
        hasHistory: textHistory,
        hasClipboard: textClipboard,
        hasSearch: true,
        hasReplace: true,
      },
      // Its settings ("Show Remote Cursors", "Open Links in Split View") are preferences, drawn by
      // TextEditorSettings.
    },
    {
      id: "image-viewer",
      name: "Image Viewer",
      priority: 10,
      fileTypes: [ft("Image", [".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".ico"], false)],
      editorComponent: ImageViewer,
      capabilities: { hasToolbar: false },
    },
    {
      id: "json-viewer",
      name: "JSON Viewer",
      priority: 10,
      fileTypes: [ft("JSON", [".json"])],
      editorComponent: JsonViewer,
      capabilities: { hasToolbar: false, hasSearch: true, hasReplace: true },
    },
    {
      id: "folder-browser",
      name: "Folder Browser",
      priority: 100,
      fileTypes: [ft("Folder", [".vnfolder"], false)],
      editorComponent: FolderBrowser,
      capabilities: { hasToolbar: false },
      contributes: {
        settings: {
          groups: [
            { id: "folder-browser", title: "Folder Browser", order: 20, settings: [
                {
                  id: "autoOpen",
                  type: "toggle",
                  label: "Auto-open Folder Browser",
                  description: "Open the space's folder in a Folder Browser tab when switching to a space.",
                  preference: "autoOpenFolderBrowser",
                },
              ] },
          ],
        },
      },
    },
  ];
}

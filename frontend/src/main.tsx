import { render } from "solid-js/web";
import { App } from "./components/App";
import { installVornAPI } from "./extensions/context";
import { setSaveAsHandler } from "./stores/files";
import { inShell } from "./shell/core";
import "./styles.css";

installVornAPI();
setSaveAsHandler(async (tab) => {
  if (!inShell()) return null;
  try {
    const { saveDialog } = await import("./shell/webview");
    return await saveDialog({
      title: "Save File",
      defaultPath: tab.filename || "Untitled.txt",
      filters: [
        { name: "Text Files", extensions: ["txt", "md"] },
        { name: "All Files", extensions: ["*"] },
      ],
    });
  } catch (e) {
    console.error("Native save dialog failed:", e);
    return null;
  }
});
render(() => <App />, document.getElementById("root")!);

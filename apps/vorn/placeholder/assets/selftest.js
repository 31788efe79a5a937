// Start-up self-test of the bridge: each result goes to the console as "selftest <name>: ...".
import { invoke, listen } from "vorn-bridge";

const report = (name, text) => console.log(`selftest ${name}: ${text}`);

async function attempt(name, cmd, args) {
  try {
    report(name, "ok " + JSON.stringify(await invoke(cmd, args)));
  } catch (e) {
    report(name, "err " + e);
  }
}

listen("open-paths", (paths) => console.log("open-paths " + JSON.stringify(paths)));
window.addEventListener("message", (e) => {
  if (typeof e.data === "string") report("frame", e.data);
});

await attempt("nope", "nope", {});
await attempt("version", "plugin:app|version", {});
await attempt("set_title", "plugin:window|set_title", { title: "x" });
await attempt("set_focus", "plugin:window|set_focus", {});
await attempt("fs", "plugin:fs|read_text_file", { path: "/etc/hostname" });

const frame = document.createElement("iframe");
frame.setAttribute("sandbox", "allow-scripts");
frame.style.display = "none";
frame.src = "/frame.html";
document.body.appendChild(frame);
report("ready", "done");

// The page's side of the bridge: command calls and event listeners over the object the shell
// injects into the top frame.
const bridge = window.__VORN_BRIDGE__;

export function invoke(cmd, args = {}) {
  if (!bridge) return Promise.reject("the shell's bridge is missing");
  return bridge.invoke(cmd, args);
}

export function listen(event, handler) {
  if (!bridge) return () => {};
  return bridge.listen(event, handler);
}

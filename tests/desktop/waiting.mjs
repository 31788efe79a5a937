// Waiting helpers shared by the two-desktop test and its benchmark.
import dgram from "node:dgram";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every `every` ms until it gives a truthy value, which it answers; throws after `ms`.
export async function until(what, check, ms = 20000, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(every);
  }
}

// A UDP port on 127.0.0.1 that was free a moment ago.
export async function freePort() {
  const s = dgram.createSocket("udp4");
  await new Promise((r) => s.bind(0, "127.0.0.1", r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

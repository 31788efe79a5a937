// Replays an editing trace with the real yjs, one transaction per edit, and writes
// Y.encodeStateAsUpdate(doc) to the output file.
//   node trace_yjs.js TRACE.json.gz CLIENT_ID OUT [LIMIT]   (LIMIT: only the first LIMIT edits)
const path = require('path')
const fs = require('fs')
const zlib = require('zlib')
const Y = require(path.join(__dirname, '..', 'node', 'node_modules', 'yjs'))
const [trace, client, out, limitArg] = process.argv.slice(2)
const limit = limitArg === undefined ? Infinity : Number(limitArg)
const data = JSON.parse(zlib.gunzipSync(fs.readFileSync(trace)).toString('utf8'))
const doc = new Y.Doc()
doc.clientID = Number(client)
const text = doc.getText('content')
if (data.startContent) text.insert(0, data.startContent)
const t0 = Date.now()
let done = 0
for (const txn of data.txns) {
  for (const [pos, del, ins] of txn.patches) {
    if (done++ >= limit) break
    doc.transact(() => {
      if (del > 0) text.delete(pos, del)
      if (ins.length > 0) text.insert(pos, ins)
    })
  }
}
const ms = Date.now() - t0
if (limit === Infinity && text.toString() !== data.endContent) throw new Error('yjs text differs from endContent')
fs.writeFileSync(out, Y.encodeStateAsUpdate(doc))
console.error(`yjs apply ms: ${ms}`)

// Replays an editing trace with the real yjs, one transaction per edit, and writes
// Y.encodeStateAsUpdate(doc) to the output file. The trace counts positions in code points and
// yjs in UTF-16 units; they differ only past characters outside the BMP, so positions are
// converted only for a trace that inserts such characters.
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
const astral = /[\uD800-\uDFFF]/
const needsConversion = astral.test(data.startContent || '') || data.txns.some((t) => t.patches.some((p) => astral.test(p[2])))
// UTF-16 units taken by the first `cp` code points of `s`.
const units = (s, cp) => {
  let i = 0
  for (; cp > 0 && i < s.length; --cp) i += s.codePointAt(i) > 0xffff ? 2 : 1
  return i
}
const t0 = Date.now()
let done = 0
for (const txn of data.txns) {
  for (const [pos, del, ins] of txn.patches) {
    if (done++ >= limit) break
    let at = pos
    let len = del
    if (needsConversion) {
      const s = text.toString()
      at = units(s, pos)
      len = units(s.slice(at), del)
    }
    doc.transact(() => {
      if (len > 0) text.delete(at, len)
      if (ins.length > 0) text.insert(at, ins)
    })
  }
}
const ms = Date.now() - t0
if (limit === Infinity && text.toString() !== data.endContent) throw new Error('yjs text differs from endContent')
fs.writeFileSync(out, Y.encodeStateAsUpdate(doc))
console.error(`yjs apply ms: ${ms}`)

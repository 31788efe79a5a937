// The real yjs as the reference peer for the ycrdt tests. Reads one JSON request on stdin and
// writes one JSON answer on stdout. Byte strings travel as lower-case hex.
//
// Requests:
//   {"cmd":"replay","clients":[..],"steps":[..]}   run the steps on one doc per client id:
//       ["ins", d, index16, text]    getText("content").insert
//       ["del", d, index16, len16]   getText("content").delete
//       ["mset", d, map, key, value] getMap(map).set (string value)
//       ["mdel", d, map, key]        getMap(map).delete
//       ["sync", from, to]           apply encodeStateAsUpdate(from, encodeStateVector(to)) to `to`
//       ["apply", d, hex]            applyUpdate
//       ["txn", d, [steps...]]       the inner steps of doc d in one transaction
//     answers {"docs":[{state, sv, text, maps}], "updates":[[hex per update event]...]}
//   {"cmd":"merge","updates":[hex..]}          -> {"result": hex}
//   {"cmd":"diff","update":hex,"sv":hex}       -> {"result": hex}
//   {"cmd":"svFromUpdate","update":hex}        -> {"result": hex}
//   {"cmd":"load","updates":[hex..],"sv":hex?} apply in order to a fresh doc ->
//       {"state": encodeStateAsUpdate(doc, sv), "sv", "text", "pending": bool}
//   {"cmd":"kinds"}  an update holding every content kind, and its re-encoding
//   {"cmd":"batch","requests":[..]}        -> the answers, in order
const path = require('path')
const Y = require(path.join(__dirname, '..', 'node', 'node_modules', 'yjs'))

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

function mapsOf (doc) {
  const out = {}
  for (const name of ['board', 'board-rev', 'board-conflicts']) {
    out[name] = doc.getMap(name).toJSON()
  }
  return out
}

function describe (doc) {
  return {
    state: hex(Y.encodeStateAsUpdate(doc)),
    sv: hex(Y.encodeStateVector(doc)),
    text: doc.getText('content').toString(),
    maps: mapsOf(doc),
    pending: doc.store.pendingStructs !== null || doc.store.pendingDs !== null
  }
}

function runStep (docs, step) {
  const [op, d] = step
  const doc = docs[d]
  switch (op) {
    case 'ins': doc.getText('content').insert(step[2], step[3]); break
    case 'del': doc.getText('content').delete(step[2], step[3]); break
    case 'mset': doc.getMap(step[2]).set(step[3], step[4]); break
    case 'mdel': doc.getMap(step[2]).delete(step[3]); break
    case 'sync': {
      const from = docs[step[1]]
      const to = docs[step[2]]
      Y.applyUpdate(to, Y.encodeStateAsUpdate(from, Y.encodeStateVector(to)))
      break
    }
    case 'apply': Y.applyUpdate(doc, unhex(step[2])); break
    case 'txn': doc.transact(() => { for (const s of step[2]) runStep(docs, s) }); break
    default: throw new Error('unknown step ' + op)
  }
}

function kinds () {
  const doc = new Y.Doc()
  doc.clientID = 42
  const text = doc.getText('content')
  text.insert(0, 'plain ')
  text.insert(6, 'bold', { bold: true })
  text.insertEmbed(10, { image: 'x.png' })
  const arr = doc.getArray('arr')
  arr.insert(0, [1, -0, 2.5, 1e300, -7, 2147483648, true, false, null, 'str', { a: 1, 2: 'b', 1: 'c' }, [1, [2]], new Uint8Array([1, 2, 3])])
  doc.getMap('board').set('big', BigInt(-5))
  const m = doc.getMap('board')
  m.set('bin', new Uint8Array([9, 8]))
  m.set('nested', new Y.Map())
  m.get('nested').set('k', 'v')
  m.set('list', new Y.Array())
  m.get('list').insert(0, ['x'])
  m.set('xml', new Y.XmlElement('p'))
  m.get('xml').insert(0, [new Y.XmlText('hi')])
  m.set('hook', new Y.XmlHook('h'))
  m.set('frag', new Y.XmlFragment())
  m.set('sub', new Y.Doc({ guid: 'sub-guid', meta: { m: 1 }, autoLoad: true }))
  m.set('gone', 'soon')
  m.delete('gone')
  text.delete(1, 2)
  const update = Y.encodeStateAsUpdate(doc)
  const fresh = new Y.Doc()
  Y.applyUpdate(fresh, update)
  return { update: hex(update), reencoded: hex(Y.encodeStateAsUpdate(fresh)), text: fresh.getText('content').toString() }
}

function handle (req) {
  switch (req.cmd) {
    case 'replay': {
      const docs = req.clients.map((c) => { const d = new Y.Doc(); d.clientID = c; return d })
      const updates = docs.map(() => [])
      docs.forEach((d, i) => d.on('update', (u) => updates[i].push(hex(u))))
      for (const s of req.steps) runStep(docs, s)
      return { docs: docs.map(describe), updates }
    }
    case 'merge': return { result: hex(Y.mergeUpdates(req.updates.map(unhex))) }
    case 'diff': return { result: hex(Y.diffUpdate(unhex(req.update), unhex(req.sv))) }
    case 'svFromUpdate': return { result: hex(Y.encodeStateVectorFromUpdate(unhex(req.update))) }
    case 'load': {
      const doc = new Y.Doc()
      for (const u of req.updates) Y.applyUpdate(doc, unhex(u))
      const d = describe(doc)
      if (req.sv !== undefined) d.state = hex(Y.encodeStateAsUpdate(doc, unhex(req.sv)))
      return d
    }
    case 'kinds': return kinds()
    case 'batch': return req.requests.map(handle)
    default: throw new Error('unknown cmd ' + req.cmd)
  }
}

let input = ''
process.stdin.on('data', (c) => { input += c })
process.stdin.on('end', () => {
  const res = handle(JSON.parse(input))
  process.stdout.write(JSON.stringify(res, (k, v) => typeof v === 'bigint' ? v.toString() : v))
})

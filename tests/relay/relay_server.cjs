// A relay server for tests, on Node's own http and crypto modules only.
//
//   node relay_server.cjs <folder> [port]
//
// POST /relay/blob stores one blob for (X-Space-Id, X-Recipient) when X-Signature is an Ed25519
// signature by X-Sender over X-Timestamp followed by the body, and the timestamp is within 300 s
// of now (else 401); bodies over 64 MiB get 413. GET /relay/blobs/<space>/<recipient> answers the
// stored blobs of that mailbox as records (u32 big-endian length, blob) when X-Signature is the
// recipient's signature over X-Timestamp (else 401); nothing is ever deleted. A file named "tail"
// in a mailbox folder is appended raw to that answer. GET /health answers 204. Blobs live in
// <folder>/<hex space>/<hex recipient>/<n>.blob, so a restart on the same folder keeps them.
//
// Prints "READY <port>", then one line per request: "REQ <method> <path> <header names> <status>".
// Commands on standard input, one a line (each answered "OK"):
//   status <code> <count>   the next <count> uploads are answered <code> and not stored
//   hold-uploads            uploads are read and then never answered (until the process dies)
//   cut-upload              the next upload's connection is closed after half its body
//   cut-fetch               the next fetch answer is cut after half its body
//   flip <offset>           flips the byte at <offset> of the latest stored blob
//   health <code>           /health answers <code>
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const folder = process.argv[2];
const port = Number(process.argv[3] || 0);
const MAX_BODY = 64 * 1024 * 1024;
const SKEW = 300;

let forcedStatus = null;
let forcedCount = 0;
let holdUploads = false;
let cutUpload = false;
let cutFetch = false;
let healthStatus = 204;
let latestBlob = null;

function ed25519Key(raw) {
  const prefix = Buffer.from('302a300506032b6570032100', 'hex');
  return crypto.createPublicKey({ key: Buffer.concat([prefix, raw]), format: 'der', type: 'spki' });
}

function decodeKey(text) {
  if (typeof text !== 'string' || text.length !== 44) return null;
  const raw = Buffer.from(text, 'base64');
  return raw.length === 32 && raw.toString('base64') === text ? raw : null;
}

function signedBy(raw, timestamp, body, signature) {
  if (!/^[0-9]+$/.test(timestamp || '')) return false;
  if (Math.abs(Math.floor(Date.now() / 1000) - Number(timestamp)) > SKEW) return false;
  const sig = Buffer.from(signature || '', 'base64');
  if (sig.length !== 64) return false;
  try {
    return crypto.verify(null, Buffer.concat([Buffer.from(timestamp, 'ascii'), body]), ed25519Key(raw), sig);
  } catch (e) {
    return false;
  }
}

function mailbox(space, recipient) {
  return path.join(folder, Buffer.from(space, 'utf8').toString('hex'), recipient.toString('hex'));
}

function headerNames(req) {
  const names = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) names.push(req.rawHeaders[i]);
  return names.join(',');
}

function finish(req, res, status, body) {
  console.log(`REQ ${req.method} ${req.url} ${headerNames(req)} ${status}`);
  res.writeHead(status, body ? { 'Content-Length': body.length } : {});
  res.end(body);
}

function upload(req, res) {
  const chunks = [];
  let size = 0;
  let tooLarge = false;
  const expected = Number(req.headers['content-length'] || 0);
  const cut = cutUpload;
  if (cut) cutUpload = false;
  req.on('data', (chunk) => {
    if (tooLarge) return;
    size += chunk.length;
    if (size > MAX_BODY) {
      tooLarge = true;
      return;
    }
    chunks.push(chunk);
    if (cut && size >= expected / 2) {
      console.log(`REQ ${req.method} ${req.url} ${headerNames(req)} cut`);
      req.socket.destroy();
    }
  });
  req.on('end', () => {
    if (tooLarge) return finish(req, res, 413);
    if (holdUploads) {
      console.log(`REQ ${req.method} ${req.url} ${headerNames(req)} held`);
      return;
    }
    const body = Buffer.concat(chunks);
    const recipient = decodeKey(req.headers['x-recipient']);
    const sender = decodeKey(req.headers['x-sender']);
    const space = req.headers['x-space-id'];
    if (!recipient || !sender || !space) return finish(req, res, 400);
    if (!signedBy(sender, req.headers['x-timestamp'], body, req.headers['x-signature'])) return finish(req, res, 401);
    if (forcedCount > 0) {
      forcedCount -= 1;
      return finish(req, res, forcedStatus);
    }
    const dir = mailbox(space, recipient);
    fs.mkdirSync(dir, { recursive: true });
    const n = fs.readdirSync(dir).filter((f) => f.endsWith('.blob')).length;
    latestBlob = path.join(dir, `${String(n).padStart(6, '0')}.blob`);
    fs.writeFileSync(latestBlob, body);
    finish(req, res, 201);
  });
}

function fetchBlobs(req, res, space, recipientText) {
  const recipient = decodeKey(recipientText);
  if (!recipient) return finish(req, res, 400);
  if (!signedBy(recipient, req.headers['x-timestamp'], Buffer.alloc(0), req.headers['x-signature']))
    return finish(req, res, 401);
  const dir = mailbox(space, recipient);
  const parts = [];
  if (fs.existsSync(dir)) {
    for (const f of fs.readdirSync(dir).filter((x) => x.endsWith('.blob')).sort()) {
      const blob = fs.readFileSync(path.join(dir, f));
      const len = Buffer.alloc(4);
      len.writeUInt32BE(blob.length);
      parts.push(len, blob);
    }
    if (fs.existsSync(path.join(dir, 'tail'))) parts.push(fs.readFileSync(path.join(dir, 'tail')));
  }
  const body = Buffer.concat(parts);
  if (cutFetch && body.length > 1) {
    cutFetch = false;
    console.log(`REQ ${req.method} ${req.url} ${headerNames(req)} cut`);
    res.writeHead(200, { 'Content-Length': body.length });
    res.write(body.subarray(0, Math.floor(body.length / 2)), () => setTimeout(() => req.socket.destroy(), 50));
    return;
  }
  finish(req, res, 200, body);
}

const server = http.createServer((req, res) => {
  const url = req.url.split('?')[0];
  if (req.method === 'GET' && url === '/health') return finish(req, res, healthStatus);
  if (req.method === 'POST' && url === '/relay/blob') return upload(req, res);
  const m = /^\/relay\/blobs\/([^/]+)\/([^/]+)$/.exec(url);
  if (req.method === 'GET' && m) {
    let space, recipient;
    try {
      space = decodeURIComponent(m[1]);
      recipient = decodeURIComponent(m[2]);
    } catch (e) {
      return finish(req, res, 400);
    }
    return fetchBlobs(req, res, space, recipient);
  }
  finish(req, res, 404);
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, a, b] = line.trim().split(/\s+/);
  if (cmd === 'status') {
    forcedStatus = Number(a);
    forcedCount = Number(b || 1);
  } else if (cmd === 'hold-uploads') {
    holdUploads = true;
  } else if (cmd === 'cut-upload') {
    cutUpload = true;
  } else if (cmd === 'cut-fetch') {
    cutFetch = true;
  } else if (cmd === 'flip') {
    const bytes = fs.readFileSync(latestBlob);
    bytes[Number(a)] ^= 0x01;
    fs.writeFileSync(latestBlob, bytes);
  } else if (cmd === 'health') {
    healthStatus = Number(a);
  }
  console.log('OK');
});

server.listen(port, '127.0.0.1', () => console.log(`READY ${server.address().port}`));

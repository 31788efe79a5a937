// An independent implementation of the relay's payload key and blob format, on @noble:
//
//   node relay_oracle.mjs <node_modules> key  <own seed hex> <peer public hex> <space id>
//   node relay_oracle.mjs <node_modules> seal <own seed hex> <peer public hex> <space id> <plaintext hex>
//   node relay_oracle.mjs <node_modules> open <own seed hex> <peer public hex> <space id> <blob hex>
//   node relay_oracle.mjs <node_modules> pub  <seed hex>
//
// key prints K, seal the blob, open the plaintext (or FAIL), pub the Ed25519 public key, in hex.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, cmd, ...args] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { ed25519, x25519 } = await load('@noble/curves/ed25519.js');
const { blake3 } = await load('@noble/hashes/blake3.js');
const { xchacha20poly1305 } = await load('@noble/ciphers/chacha.js');

const hex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const out = (b) => console.log(Buffer.from(b).toString('hex'));

function pairKey(seed, peerPublic, space) {
  const own = ed25519.getPublicKey(seed);
  const shared = x25519.getSharedSecret(ed25519.utils.toMontgomerySecret(seed), ed25519.utils.toMontgomery(peerPublic));
  const ownFirst = Buffer.compare(Buffer.from(own), Buffer.from(peerPublic)) <= 0;
  const [lesser, greater] = ownFirst ? [own, peerPublic] : [peerPublic, own];
  const input = Buffer.concat([shared, lesser, greater, Buffer.from(space, 'utf8')]);
  return blake3(input, { context: new TextEncoder().encode('vorn relay payload key v1') });
}

if (cmd === 'pub') {
  out(ed25519.getPublicKey(hex(args[0])));
} else if (cmd === 'key') {
  out(pairKey(hex(args[0]), hex(args[1]), args[2]));
} else if (cmd === 'seal') {
  const key = pairKey(hex(args[0]), hex(args[1]), args[2]);
  const nonce = crypto.getRandomValues(new Uint8Array(24));
  out(Buffer.concat([nonce, xchacha20poly1305(key, nonce).encrypt(hex(args[3] || ''))]));
} else if (cmd === 'open') {
  const key = pairKey(hex(args[0]), hex(args[1]), args[2]);
  const blob = hex(args[3]);
  try {
    out(xchacha20poly1305(key, blob.subarray(0, 24)).decrypt(blob.subarray(24)));
  } catch (e) {
    console.log('FAIL');
  }
} else {
  console.error('unknown command');
  process.exit(2);
}

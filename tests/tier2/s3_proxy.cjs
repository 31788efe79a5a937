'use strict';
// Test S3 endpoint: a real S3-compatible server (s3rver) behind a proxy that only lets through
// requests whose AWS Signature V4 checks out with the expected credentials (recomputed with
// aws4 over the headers the client signed) and whose x-amz-content-sha256 is the SHA-256 of the
// body. Everything listens on 127.0.0.1.
//
// node s3_proxy.cjs <node_modules> <data dir> <port or 0> <access key> <secret key> <bucket>[,<bucket>...]
// Prints "READY <port>" once both servers listen.

const path = require('path');
const http = require('http');
const crypto = require('crypto');

const [nodeModules, dataDir, portArg, accessKey, secretKey, bucket] = process.argv.slice(2);
const S3rver = require(path.join(nodeModules, 's3rver'));
const aws4 = require(path.join(nodeModules, 'aws4'));
const REGION = 'us-east-1';

function deny(res, status, code, message) {
  res.writeHead(status, { 'content-type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code><Message>${message}</Message></Error>`);
}

function check(req, body) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return ['AccessDenied', 'missing or malformed V4 authorization'];
  const [, keyId, , region, signedHeaders] = m;
  if (keyId !== accessKey) return ['InvalidAccessKeyId', 'unknown access key'];
  if (region !== REGION) return ['AuthorizationHeaderMalformed', 'wrong region'];
  const names = signedHeaders.split(';');
  for (const required of ['host', 'x-amz-content-sha256', 'x-amz-date']) {
    if (!names.includes(required)) return ['AccessDenied', `${required} is not signed`];
  }
  const bodyHash = crypto.createHash('sha256').update(body).digest('hex');
  if (req.headers['x-amz-content-sha256'] !== bodyHash) return ['XAmzContentSHA256Mismatch', 'payload hash mismatch'];
  const headers = {};
  for (const name of names) headers[name] = req.headers[name] === undefined ? '' : String(req.headers[name]);
  const signed = aws4.sign(
    { method: req.method, host: req.headers.host, path: req.url, service: 's3', region: REGION, headers, doNotModifyHeaders: false },
    { accessKeyId: accessKey, secretAccessKey: secretKey });
  if (signed.headers.Authorization !== auth) {
    if (process.env.S3_PROXY_DEBUG) {
      process.stderr.write(`got ${auth}\nwant ${signed.headers.Authorization}\n${JSON.stringify(req.headers)}\n${req.url}\n`);
      process.stderr.write(new aws4.RequestSigner({ method: req.method, host: req.headers.host, path: req.url, service: 's3', region: REGION, headers }, { accessKeyId: accessKey, secretAccessKey: secretKey }).canonicalString() + '\n');
    }
    return ['SignatureDoesNotMatch', 'signature mismatch'];
  }
  return null;
}

async function main() {
  const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dataDir,
                          configureBuckets: bucket.split(',').map((name) => ({ name })) });
  const backend = await s3.run();
  const proxy = http.createServer((req, res) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 64 * 1024 * 1024) { req.destroy(); return; }
      parts.push(c);
    });
    req.on('end', () => {
      const body = Buffer.concat(parts);
      const refusal = check(req, body);
      if (refusal) return deny(res, 403, refusal[0], refusal[1]);
      const headers = Object.assign({}, req.headers);
      delete headers['authorization'];  // s3rver checks V2 only; the proxy has checked V4
      headers['content-length'] = String(body.length);
      delete headers['transfer-encoding'];
      const out = http.request({ host: '127.0.0.1', port: backend.port, method: req.method, path: req.url, headers }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      out.on('error', (e) => deny(res, 502, 'BadGateway', e.message));
      out.end(body);
    });
  });
  proxy.listen(Number(portArg), '127.0.0.1', () => {
    process.stdout.write(`READY ${proxy.address().port}\n`);
  });
  const stop = () => { proxy.close(); s3.close().catch(() => {}); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Ends with the test that started it.
  process.stdin.on('end', stop);
  process.stdin.resume();
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });

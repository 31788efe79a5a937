// ULIDs: 26 characters of Crockford base 32, 10 for the millisecond time and 16 random (80 bits
// from the platform's cryptographic generator).
const ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

export function encodeTime(ms: number): string {
  if (!Number.isInteger(ms) || ms < 0 || ms > 2 ** 48 - 1) throw new RangeError("time out of range");
  let out = "";
  let t = ms;
  for (let i = 0; i < 10; i++) {
    out = ALPHABET[t % 32] + out;
    t = Math.floor(t / 32);
  }
  return out;
}

export function encodeRandom(bytes: Uint8Array): string {
  // 10 bytes = 80 bits = 16 characters of 5 bits, most significant first.
  let out = "";
  let acc = 0;
  let bits = 0;
  for (const b of bytes.subarray(0, 10)) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += ALPHABET[(acc >> bits) & 31];
    }
    acc &= (1 << bits) - 1;
  }
  return out;
}

export function ulid(now: number = Date.now()): string {
  const bytes = new Uint8Array(10);
  crypto.getRandomValues(bytes);
  return encodeTime(now) + encodeRandom(bytes);
}

// Verifies DPoP proofs independently of the code under test, with node's own
// crypto. Usage: node verify_dpop.mjs cases.json
// cases.json: [{"proof": "...", "method": "POST", "htu": "https://h/p", "token": "...", "now": 1700000000}]
// Prints one line per case: "ok" or what is wrong. Exits 0 when every case is ok.
import { createHash, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const b64urlJson = (part) => JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
const sameKeys = (object, keys) => JSON.stringify(Object.keys(object)) === JSON.stringify(keys);

function check(c) {
  const parts = c.proof.split('.');
  if (parts.length !== 3) return 'not three parts';
  if (!parts.every((p) => /^[A-Za-z0-9_-]+$/.test(p))) return 'a part is not base64url without padding';
  const header = b64urlJson(parts[0]);
  const claims = b64urlJson(parts[1]);
  // Compact JSON with keys in byte order, as written.
  if (Buffer.from(parts[0], 'base64url').toString('utf8') !== JSON.stringify(header)) return 'header not compact';
  if (!sameKeys(header, ['alg', 'jwk', 'typ'])) return 'header keys ' + Object.keys(header);
  if (header.typ !== 'dpop+jwt' || header.alg !== 'ES256') return 'typ/alg';
  const jwk = header.jwk;
  if (!sameKeys(jwk, ['crv', 'kty', 'x', 'y']) || jwk.kty !== 'EC' || jwk.crv !== 'P-256') return 'jwk';
  if (jwk.x.length !== 43 || jwk.y.length !== 43) return 'jwk coordinates';
  if (!sameKeys(claims, ['ath', 'htm', 'htu', 'iat', 'jti'])) return 'claim keys ' + Object.keys(claims);
  const signature = Buffer.from(parts[2], 'base64url');
  if (signature.length !== 64) return 'signature length ' + signature.length;
  const key = createPublicKey({ key: jwk, format: 'jwk' });
  const signed = Buffer.from(parts[0] + '.' + parts[1], 'ascii');
  if (!verify('sha256', signed, { key, dsaEncoding: 'ieee-p1363' }, signature)) return 'signature does not verify';
  if (claims.htm !== c.method) return 'htm ' + claims.htm;
  if (claims.htu !== c.htu) return 'htu ' + claims.htu;
  if (claims.ath !== createHash('sha256').update(c.token, 'utf8').digest('base64url')) return 'ath';
  if (!Number.isInteger(claims.iat) || claims.iat !== c.now) return 'iat ' + claims.iat;
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(claims.jti)) return 'jti';
  return 'ok';
}

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
let failed = false;
for (const c of cases) {
  let line;
  try { line = check(c); } catch (e) { line = 'error ' + e.message; }
  if (line !== 'ok') failed = true;
  console.log(line);
}
process.exit(failed ? 1 : 0);

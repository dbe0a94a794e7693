// A connection's secrets taken in and found, as the sidecar does with them.
// Taking them in (Secrets.add): secrets of a few shapes (a long key of letters
// and digits, a private key, one of percent escapes, one of backslashes, a
// value holding numbered credentials, the secrets held from values of percent
// escapes encoded again and again, in pairs under credential keys and parted
// by "&" in one quoted credential; 1 and 8 MiB of value), each in a process of its
// own, beside the floor of any reading of them (copying each secret into a
// new string); printed: the time and the peak resident memory it took, per
// character of the secrets (the peak is reset through /proc/<pid>/clear_refs
// before and read as VmHWM after, Linux only). Finding them (Secrets.redact):
// 1 MiB of ordinary texts (log lines, a JSON result, prose, Japanese, one with
// secrets in it) with 1 and 200 secrets, beside the floor of any matcher
// (reading the text once, a unit at a time); printed: the least time of each
// and the ratio.
//
//   node bench/sidecar_secrets.mjs [rounds, default 5]

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';

import { environmentSecrets } from '../sidecar/lib/secret-rule.mjs';
import { Secrets } from '../sidecar/lib/secrets.mjs';
import { HOSTILE_VALUES, lettersAndDigits } from '../sidecar/test/hostile-texts.mjs';
import { resetPeak, statusKib } from '../sidecar/test/support.mjs';

const run = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
const SECRET_SHAPES = {
  'letters and digits': (n) => [lettersAndDigits(n)],
  'private key': (n) => [`-----BEGIN PRIVATE KEY-----\n${run('MIIEvQIBADANBgkqhkiG9w0BAQEF\n', n - 54)}-----END PRIVATE KEY-----\n`],
  'percent escapes': (n) => [run('%41', n)],
  backslashes: (n) => ['\\'.repeat(n)],
  'numbered credentials': (n) => {
    const parts = [];
    for (let k = 0, length = 0; length < n; k++) length += parts[parts.push(`password=pw${k} `) - 1].length;
    return environmentSecrets('DB_CONFIG', parts.join('').slice(0, n));
  },
  ...Object.fromEntries(
    ['percent layers under credential keys', 'percent layers parted by & in one quoted credential'].map((shape) => [
      shape,
      (/** @type {number} */ n) => environmentSecrets('API_KEY', HOSTILE_VALUES[shape](n)),
    ]),
  ),
};

// In a process of its own: one shape at one size taken in, and what it took.
if (process.argv[2] === '--take-in') {
  const [, , , shape, size, floor] = process.argv;
  const secrets = SECRET_SHAPES[shape](Number(size));
  const length = secrets.reduce((sum, secret) => sum + secret.length, 0);
  globalThis.gc?.();
  const before = resetPeak(process.pid);
  const started = performance.now();
  if (floor === 'floor') globalThis.copies = secrets.map((secret) => Buffer.from(secret, 'utf16le').toString('utf16le'));
  else new Secrets().add(secrets);
  const ms = performance.now() - started;
  const grew = ((statusKib(process.pid, 'VmHWM') - before) * 1024) / length;
  process.stdout.write(JSON.stringify({ ns: (ms * 1e6) / length, grew }));
  process.exit(0);
}

const rounds = Number(process.argv[2] ?? 5);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

console.log('taking secrets in: ns and bytes of peak memory per character of the secrets (median of rounds)');
const widest = Math.max(...Object.keys(SECRET_SHAPES).map((shape) => shape.length));
for (const size of [1024 * 1024, 8 * 1024 * 1024]) {
  for (const shape of Object.keys(SECRET_SHAPES)) {
    const taken = { floor: [], add: [] };
    for (let r = 0; r < rounds; r++) {
      for (const which of ['floor', 'add']) {
        const out = execFileSync(process.execPath, ['--expose-gc', fileURLToPath(import.meta.url), '--take-in', shape, String(size), which]);
        taken[which].push(JSON.parse(out.toString()));
      }
    }
    const [floor, add] = [taken.floor, taken.add].map((list) => ({ ns: median(list.map((t) => t.ns)), grew: median(list.map((t) => t.grew)) }));
    console.log(
      `  ${String(size / 1024 / 1024).padStart(2)} MiB ${shape.padEnd(widest)} add ${add.ns.toFixed(0).padStart(5)} ns ${add.grew.toFixed(1).padStart(6)} B` +
        `   floor ${floor.ns.toFixed(1).padStart(5)} ns ${floor.grew.toFixed(1).padStart(5)} B`,
    );
  }
}

// Tokens, keys and passwords as connections hold them.
const hex = (k) => createHash('sha256').update(String(k)).digest('hex');
const secretsOf = (count) => Array.from({ length: count }, (_, k) => [`ghp_${hex(k).slice(0, 36)}`, `sk-proj-${hex(k)}`, `Summer${2000 + k}!`, `hunter${k}`][k % 4]);
const SIZE = 1024 * 1024;
const TEXTS = {
  'log lines': run('[INFO] 2024-01-15T10:00:00Z upstream github: GET /repos/acme/app/pulls?state=open 200 in 35 ms user=hunter7x\n', SIZE),
  'JSON result': run('{"id":123,"name":"Summer of code","tags":["a","b"],"token":"ghp_notasecretatall000000000000000000"},', SIZE),
  prose: run('The quick brown fox jumps over the lazy dog; Summer2001 was warm, hunters hunted. ', SIZE),
  Japanese: run('環境はdevです。東京都の天気は晴れ、気温は二十度です。', SIZE),
  'secrets in it': run(`token ${secretsOf(4).join(' and ')} end `, SIZE),
};

// The least time of `step` over the rounds, each of at least 50 ms.
function leastMs(step) {
  let least = Infinity;
  for (let r = 0; r < rounds; r++) {
    const started = performance.now();
    let times = 0;
    do {
      step();
      times++;
    } while (performance.now() - started < 50);
    least = Math.min(least, (performance.now() - started) / times);
  }
  return least;
}

console.log('finding secrets in 1 MiB of text: ms (least of rounds)');
for (const count of [1, 200]) {
  const secrets = new Secrets();
  secrets.add(secretsOf(count));
  for (const [name, text] of Object.entries(TEXTS)) {
    const floor = leastMs(() => {
      let sum = 0;
      for (let i = 0; i < text.length; i++) sum += text.charCodeAt(i);
      return sum;
    });
    const redact = leastMs(() => secrets.redact(text));
    console.log(`  ${String(count).padStart(3)} secrets, ${name.padEnd(14)} redact ${redact.toFixed(2).padStart(6)}   floor ${floor.toFixed(2).padStart(5)}   ratio ${(redact / floor).toFixed(1)}`);
  }
}

// Tool calls per second through the sidecar's per-call path (request policy,
// upstream call, response policy, compact form) against one in-process fake
// upstream, with the policies off and with masking on, and the masking cost
// per KiB of result. Both runs take place side by side in this process, so the
// ratio compares like with like.
//
//   node bench/sidecar_pii.mjs [seconds per run, default 1]

import { runToolCall } from '../sidecar/lib/call-path.mjs';
import { applyPiiPolicy, maskText } from '../sidecar/lib/pii/index.mjs';

const seconds = Number(process.argv[2] ?? 1);

// A result of about `kib` KiB: a JSON table where one row in four holds an
// e-mail address and one in eight a telephone number.
function resultOf(kib) {
  const rows = [];
  let text = '';
  for (let k = 0; text.length < kib * 1024; k++) {
    rows.push({
      id: k,
      title: `Issue number ${k} about the build`,
      owner: k % 4 === 0 ? `user${k}@example.com` : 'team',
      contact: k % 8 === 0 ? '090-1234-5678' : 'none',
    });
    if (k % 16 === 0) text = JSON.stringify({ items: rows });
  }
  text = JSON.stringify({ items: rows });
  return { content: [{ type: 'text', text }] };
}

const ARGS = { query: 'open issues assigned to alice@example.com', limit: 50 };

async function callsPerSecond(policy, result) {
  const forward = async () => result;
  // Warm up, then count calls for the given time.
  for (let k = 0; k < 200; k++) await runToolCall({ policy, args: ARGS, forward });
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  let calls = 0;
  const start = process.hrtime.bigint();
  while (process.hrtime.bigint() < end) {
    for (let k = 0; k < 20; k++) await runToolCall({ policy, args: ARGS, forward });
    calls += 20;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  return calls / elapsed;
}

const OFF = { request: 'off', response: 'off', toon: false };
const MASK = { request: 'mask', response: 'mask', toon: false };
const MASK_TOON = { request: 'mask', response: 'mask', toon: true };

console.log('result size | policies off (calls/s) | mask (calls/s) | mask+toon (calls/s) | mask/off | masking cost per KiB');
for (const kib of [1, 16, 256]) {
  const result = resultOf(kib);
  const size = result.content[0].text.length / 1024;
  const off = await callsPerSecond(OFF, result);
  const mask = await callsPerSecond(MASK, result);
  const maskToon = await callsPerSecond(MASK_TOON, result);
  const perKiBus = ((1 / mask - 1 / off) / size) * 1e6;
  console.log(
    `${size.toFixed(0).padStart(7)} KiB | ${off.toFixed(0).padStart(22)} | ${mask.toFixed(0).padStart(14)} | ${maskToon
      .toFixed(0)
      .padStart(19)} | ${(mask / off).toFixed(3).padStart(8)} | ${perKiBus.toFixed(1)} µs`,
  );
}

// Detector throughput on text without and with personal data, and on the
// dense text with a zero-width space inside each value (read without it).
const plain = 'The quick brown fox jumps over the lazy dog 42 times. '.repeat(20000);
const dense = 'mail a@example.com or call 090-1234-5678 from 10.1.2.3; '.repeat(20000);
const hidden = 'mail a@exa\u200bmple.com or call 090-12\u200b34-5678 from 10.1.\u200b2.3; '.repeat(20000);
/** @param {string} text */
function maskingMiBps(text) {
  maskText(text);
  const start = process.hrtime.bigint();
  let rounds = 0;
  while (Number(process.hrtime.bigint() - start) < seconds * 1e9) {
    maskText(text);
    rounds++;
  }
  return (rounds * text.length) / (1 << 20) / (Number(process.hrtime.bigint() - start) / 1e9);
}
for (const [name, text] of [
  ['plain text', plain],
  ['text dense with findings', dense],
  ['the same with zero-width spaces inside', hidden],
]) {
  console.log(`masking ${name}: ${maskingMiBps(text).toFixed(1)} MiB/s`);
}

// Characters read by class: texts whose characters the detectors fold
// (full-width digits and signs, em spaces, long vowel marks, controls) and
// Japanese prose, each beside the ASCII text of the same length it compares
// with; the ratio is what reading by class costs.
const wide = (/** @type {string} */ t) =>
  t.replace(/[0-9@.-]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 0xfee0)).replaceAll(' ', '\u2003');
const typed = 'mail a@example.com or call 090ー1234ー5678 from 10.1.\u00012.3; '.repeat(20000);
const prose = 'お問い合わせは平日の午前中にお願いします。担当者が順番に対応いたします。'.repeat(20000);
console.log('text | MiB/s | ASCII baseline (MiB/s) | baseline/text');
for (const [name, text, baseline] of [
  ['dense, full-width and em spaces', wide(dense), dense],
  ['dense, long vowel marks and a control', typed, dense],
  ['Japanese prose', prose, plain.slice(0, prose.length)],
]) {
  const subject = maskingMiBps(text);
  const base = maskingMiBps(baseline);
  console.log(`${name} | ${subject.toFixed(1)} | ${base.toFixed(1)} | ${(base / subject).toFixed(2)}`);
}

// A map keyed by e-mail addresses: masking names every key "[EMAIL]",
// "[EMAIL]#2", ... The baseline is the detect-only scan of the same value;
// masking should stay within a few times it, and twice the keys should take
// about twice the time.
console.log('keys masked alike | JSON size | detect-only (ms) | mask (ms) | mask/detect-only');
for (const keys of [10_000, 20_000, 40_000]) {
  /** @type {Record<string, string>} */
  const map = {};
  for (let k = 0; k < keys; k++) map[`user${k}.name@example.com`] = `id ${k}`;
  const size = JSON.stringify(map).length / 1024;
  const time = (mask) => {
    applyPiiPolicy(map, mask ? 'mask' : 'detect-only');
    let best = Infinity;
    for (let round = 0; round < 3; round++) {
      const start = process.hrtime.bigint();
      applyPiiPolicy(map, mask ? 'mask' : 'detect-only');
      best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
    }
    return best;
  };
  const detect = time(false);
  const mask = time(true);
  console.log(
    `${String(keys).padStart(17)} | ${size.toFixed(0).padStart(5)} KiB | ${detect.toFixed(1).padStart(16)} | ${mask
      .toFixed(1)
      .padStart(9)} | ${(mask / detect).toFixed(2).padStart(16)}`,
  );
}

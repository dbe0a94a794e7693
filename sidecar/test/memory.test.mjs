// Judging a text takes memory linear in its length with a small constant,
// whatever its shape: every hostile text (hostile-texts.mjs) is judged as the
// sidecar judges a text (fixtures/judge_hostile.mjs) in a process whose heap
// may hold BASE_MB and BYTES_PER_CHARACTER for each character of the text, at
// one size and at four times that size. A reading that kept an object for
// each bracket, string or escape (some 75 bytes) runs out of heap there and
// ends the process; so would one whose memory grew faster than the text.
// (What a reading keeps as 32-bit integers, a few bytes for each bracket or
// string at most, lies outside the heap and is not counted here.)
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';

import { scanJsonText } from '../lib/pii/index.mjs';
import { FIXTURES_DIR } from './support.mjs';

const BASE_MB = 16;
const BYTES_PER_CHARACTER = 24;
const SIZES = [256 * 1024, 1024 * 1024];

// Runs the judging of every hostile text of `size` characters under the heap
// limit: resolves the exit and the last shape it began.
function judgeAll(size) {
  const heapMb = Math.ceil(BASE_MB + (BYTES_PER_CHARACTER * size) / (1024 * 1024));
  const child = spawn(process.execPath, [`--max-old-space-size=${heapMb}`, join(FIXTURES_DIR, 'judge_hostile.mjs'), String(size)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (out += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (err += text));
  return new Promise((resolve) => {
    child.once('close', (code, signal) => resolve({ heapMb, code, signal, last: out.trim().split('\n').pop(), err }));
  });
}

test('each hostile text is judged within a heap linear in its length', { timeout: 600_000 }, async () => {
  const runs = await Promise.all(SIZES.map(judgeAll));
  for (const [k, run] of runs.entries()) {
    const said = run.err.split('\n').find((line) => /heap|memory/i.test(line)) ?? run.err.slice(0, 200);
    assert.ok(run.code === 0, `${SIZES[k]} characters in ${run.heapMb} MB: ended (${run.signal ?? run.code}) judging "${run.last}": ${said}`);
  }
});

test('a JSON text holding more numbers to mask than a call takes arguments is masked', () => {
  const numbers = Array.from({ length: 300_000 }, () => '4111111111111111.0');
  const judged = scanJsonText(`[${numbers.join(',')}]`, { mask: true });
  assert.equal(judged?.counts.CREDIT_CARD, numbers.length);
  assert.equal(judged?.text, `[${numbers.map(() => '"[CREDIT_CARD]"').join(',')}]`);
});

test('the compact form leaves a text nested deeper than a message may be as it is, unread', async () => {
  // A process of its own reads 8 MiB of open brackets for the compact form and
  // says how much its resident memory grew, per character: JSON.parse would
  // keep some 40 bytes for each open bracket, outside the heap.
  const size = 8 * 1024 * 1024;
  const script = `
    const { toonFromJsonText } = await import(${JSON.stringify(new URL('../lib/toon.mjs', import.meta.url).href)});
    const text = '['.repeat(${size});
    const before = process.resourceUsage().maxRSS;
    const form = toonFromJsonText(text);
    process.stdout.write(JSON.stringify({ form, grew: ((process.resourceUsage().maxRSS - before) * 1024) / text.length }));
  `;
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['--input-type=module', '-e', script], (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
  const { form, grew } = JSON.parse(out);
  assert.equal(form, null);
  assert.ok(grew < 8, `${grew.toFixed(1)} bytes per character`);
});

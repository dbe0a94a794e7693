// Judging a text takes memory linear in its length with a small constant,
// whatever its shape: every hostile text (hostile-texts.mjs) is judged as the
// sidecar judges a text (fixtures/judge_hostile.mjs), each shape in a process
// of its own whose heap may hold BASE_MB and BYTES_PER_CHARACTER for each
// character of the text, at one size and at four times that size. A reading
// that kept an object for each bracket, string or escape (some 75 bytes) runs
// out of heap there and ends the process; so would one whose memory grew
// faster than the text. At the larger size each process also says how much its
// peak resident memory grew while judging, per character of the text: what
// the heap holds and what it does not count (JSON.parse's stack of open
// containers, a reading's 32-bit integers), which stays within the bound of
// its shape (PEAK_PER_CHARACTER). Reading a text nested deeper than a message
// may be with JSON.parse takes some 80 bytes a character, or more than the
// heap may hold.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { scanJsonText } from '../lib/pii/index.mjs';
import { HOSTILE, HOSTILE_VALUES } from './hostile-texts.mjs';
import { FIXTURES_DIR, HANG_MS } from './support.mjs';

const BASE_MB = 16;
const BYTES_PER_CHARACTER = 24;
const SIZES = [256 * 1024, 1024 * 1024];
// Bytes of peak resident memory each shape may take per character at the
// larger size: three times the most measured over several runs (on a busy
// machine too), by tiers; the shapes not named took at most 4 (brackets left
// open or nested deep among them). (The young generation's garbage is kept to
// a megabyte, --max-semi-space-size=1, so that the peak shows what a judging
// keeps rather than how long its garbage waits.)
const DEFAULT_PEAK = 12;
const tier = (bound, shapes) => Object.fromEntries(shapes.map((shape) => [shape, bound]));
const PEAK_PER_CHARACTER = {
  // A value found in a decoded view every few characters, each with the map
  // of where its view was written: up to 49 measured.
  ...tier(150, [
    'doubled quotes and escaped underscores',
    'cards written 1.0 among escapes',
    'a YAML scalar folded over many lines',
    'escaped line breaks and empty lines in a double-quoted scalar',
    'a line of a double-quoted scalar cut at its end',
    'a line of a double-quoted scalar cut at its start',
    'double-quoted scalars with escaped underscores in flow collections',
    'a long run of escaped underscores in a double-quoted scalar',
    'arrays nested deep around a double-quoted scalar',
  ]),
  // Findings or escapes every few characters, each kept as a part: up to 35 measured.
  ...tier(105, [
    'cards among backslash escapes',
    'YAML keys with folded values',
    'ever deeper indents',
    'a double-quoted scalar never closed, over many lines',
    'strings with escapes around cards',
    'percent-encoded cards in many strings',
    'backslashes, then an escape',
    'names that mask alike',
    'escapes of every kind',
    'percent escapes glued to digits',
    'percent layers ever deeper',
    'many strings with escapes, then a card',
    'digit groups parted by plus signs in a form value',
    'many cards written 1.0',
    'many phone numbers',
  ]),
  // Up to 20 measured.
  ...tier(60, [
    'empty lines in a quoted YAML scalar',
    'names and values with plus signs',
    'form pairs with a plus for a value',
    'digits parted by spaces',
    'escaped JSON after words in brackets',
    'many card numbers',
    'lines folded with a backslash',
    'escapes glued to digits',
    'many addresses',
    'Python escapes in JSON strings',
    'one name written many times',
    'many strings with escapes',
  ]),
  // Up to 14 measured.
  ...tier(42, [
    'zeros after the point, then a digit',
    'a long integer',
    'zeros after the point',
    'full-width digits',
    'brackets that never close',
    'byte escape runs that do not',
    'a percent sign escaped again and again',
    'backslash runs before escapes',
  ]),
  // Up to 9 measured.
  ...tier(27, [
    'ideographic stops between letters',
    'escaped quotes that never close',
    'quotes after opening brackets, then a card',
    'opening braces, then a card',
    'strings with escapes among words',
    'records cut short',
    'a byte escape run that spells UTF-8',
    'members written NaN',
    'failed containers holding strings',
  ]),
};

// Runs the judging of each of `shapes` of `size` characters under the heap
// limit: resolves the exit, the last shape it began and what it said of each.
function judge(size, shapes) {
  const heapMb = Math.ceil(BASE_MB + (BYTES_PER_CHARACTER * size) / (1024 * 1024));
  const flags = [`--max-old-space-size=${heapMb}`, '--max-semi-space-size=1', '--expose-gc'];
  const child = spawn(process.execPath, [...flags, join(FIXTURES_DIR, 'judge_hostile.mjs'), String(size), ...shapes], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (out += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (err += text));
  return new Promise((resolve) => {
    child.once('close', (code, signal) => {
      const lines = out.trim().split('\n');
      const grew = Object.fromEntries(lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l)).map(({ shape, grew }) => [shape, grew]));
      resolve({ heapMb, code, signal, last: lines.pop(), err, grew });
    });
  });
}

// Runs `tasks` (functions resolving with a value), `count` at a time.
async function inTurn(tasks, count) {
  const results = new Array(tasks.length);
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const k = next++;
      results[k] = await tasks[k]();
    }
  };
  await Promise.all(Array.from({ length: Math.min(count, tasks.length) }, worker));
  return results;
}

describe('each hostile text is judged within a heap linear in its length, its peak memory within the bound of its shape', () => {
  assert.deepEqual(Object.keys(PEAK_PER_CHARACTER).filter((shape) => !(shape in HOSTILE)), [], 'bounds of shapes that are not');

  /** @type {Map<string, any[]>} shape -> the run at each size */
  const runs = new Map();

  before(async () => {
    const shapes = Object.keys(HOSTILE);
    const tasks = shapes.flatMap((shape) => SIZES.map((size) => () => judge(size, [shape])));
    const done = await inTurn(tasks, Math.max(1, Math.floor(availableParallelism() / 2)));
    for (const [k, shape] of shapes.entries()) runs.set(shape, done.slice(k * SIZES.length, (k + 1) * SIZES.length));
  });

  for (const shape of Object.keys(HOSTILE)) {
    test(shape, (t) => {
      const shapeRuns = runs.get(shape);
      for (const [k, run] of shapeRuns.entries()) {
        const said = run.err.split('\n').find((line) => /heap|memory/i.test(line)) ?? run.err.slice(0, 200);
        assert.ok(run.code === 0, `${SIZES[k]} characters in ${run.heapMb} MB: ended (${run.signal ?? run.code}) judging "${run.last}": ${said}`);
      }
      const grew = shapeRuns.at(-1).grew[shape];
      const bound = PEAK_PER_CHARACTER[shape] ?? DEFAULT_PEAK;
      t.diagnostic(`peak resident memory grew ${grew.toFixed(1)} bytes per character (bound ${bound})`);
      // (NaN where the system does not tell a process's peak.)
      assert.ok(!(grew > bound), `peak resident memory grew ${grew.toFixed(1)} bytes per character of ${SIZES.at(-1)}, more than ${bound}`);
    });
  }
});

// Judging a connection's environment value and matching the secrets held
// from it take memory linear in the value with a small constant: each hostile
// value (HOSTILE_VALUES) of VALUE_SIZE characters, under a credential's name
// (the value a secret whole, and each credential held in it) and under a
// setting's (only the credentials held), is judged as the sidecar takes a
// projection's secrets in (fixtures/judge_environment.mjs), in a process of
// its own. Its peak resident memory grows by at most VALUE_PEAK_PER_CHARACTER
// bytes a character of the value: three times the most measured (up to 53,
// the matcher some 20 a character of its secrets), and its heap may hold
// BASE_MB and as much. The matcher once kept an object or two for each
// character of a secret, 350 to 510 bytes a character. A process that has
// not ended within HANG_MS is ended, and fails its shape: its work grew
// faster than the value.
const VALUE_SIZE = 1024 * 1024;
const VALUE_NAMES = ['API_KEY', 'NODE_OPTIONS'];
const VALUE_PEAK_PER_CHARACTER = 160;

// Runs the judging of `shape` under the variable's name `name` within the
// heap limit: resolves the exit, and what it said.
function judgeValue(name, shape) {
  const heapMb = Math.ceil(BASE_MB + (VALUE_PEAK_PER_CHARACTER * VALUE_SIZE) / (1024 * 1024));
  const flags = [`--max-old-space-size=${heapMb}`, '--max-semi-space-size=1', '--expose-gc'];
  const child = spawn(process.execPath, [...flags, join(FIXTURES_DIR, 'judge_environment.mjs'), String(VALUE_SIZE), name, shape], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let hung = false;
  const timer = setTimeout(() => {
    hung = true;
    child.kill('SIGKILL');
  }, HANG_MS);
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (out += text));
  child.stderr.setEncoding('utf8').on('data', (text) => (err += text));
  return new Promise((resolve) => {
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      const said = out.trim().split('\n').find((line) => line.startsWith('{'));
      resolve({ heapMb, code, signal, hung, err, said: said === undefined ? null : JSON.parse(said) });
    });
  });
}

describe('each hostile environment value is judged and its secrets matched within a peak memory linear in its length', () => {
  /** @type {Map<string, any[]>} shape -> the run under each name */
  const runs = new Map();

  before(async () => {
    const shapes = Object.keys(HOSTILE_VALUES);
    const tasks = shapes.flatMap((shape) => VALUE_NAMES.map((name) => () => judgeValue(name, shape)));
    const done = await inTurn(tasks, Math.max(1, Math.floor(availableParallelism() / 2)));
    for (const [k, shape] of shapes.entries()) runs.set(shape, done.slice(k * VALUE_NAMES.length, (k + 1) * VALUE_NAMES.length));
  });

  for (const shape of Object.keys(HOSTILE_VALUES)) {
    test(shape, (t) => {
      for (const [k, run] of runs.get(shape).entries()) {
        const label = `${VALUE_NAMES[k]}, ${VALUE_SIZE} characters in ${run.heapMb} MB`;
        const said = run.hung ? `not done within ${HANG_MS} ms` : (run.err.split('\n').find((line) => /heap|memory|Error/i.test(line)) ?? run.err.slice(0, 200));
        assert.ok(run.code === 0 && run.said !== null, `${label}: ended (${run.signal ?? run.code}): ${said}`);
        const { held, grew } = run.said;
        t.diagnostic(`${VALUE_NAMES[k]}: secrets of ${held.toFixed(1)} characters a character, peak resident memory grew ${grew.toFixed(1)} bytes a character`);
        // (NaN where the system does not tell a process's peak.)
        assert.ok(!(grew > VALUE_PEAK_PER_CHARACTER), `${label}: peak resident memory grew ${grew.toFixed(1)} bytes a character, more than ${VALUE_PEAK_PER_CHARACTER}`);
      }
    });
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

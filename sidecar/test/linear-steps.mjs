// Every step between an upstream and a client takes time linear in its input,
// whatever the input: reading a client's message and an upstream's answer,
// judging it under each policy, the compact form, the audit event, a
// diagnostic line that quotes it. Hostile
// texts (long runs of digits, zeros, separators and at signs, many findings,
// many names written twice or masked alike) are timed at one size and at four
// times that size in the same run: linear work takes about four times as long,
// quadratic work sixteen times. Every bound is a ratio of times measured in
// the same run, and holds on a busy machine: one run that takes many times
// what the step's time per character on the smaller text gives fails its
// shape at once, instead of running on for many minutes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { setImmediate as nextTurn } from 'node:timers/promises';

import { auditEvent, auditMarkerLine } from '../lib/audit.mjs';
import { runToolCall } from '../lib/call-path.mjs';
import { judgedLine } from '../lib/diagnostics.mjs';
import { readMessageText } from '../lib/jsonrpc.mjs';
import { Secrets } from '../lib/secrets.mjs';
import { UpstreamReadBuffer } from '../lib/stdio-transport.mjs';
import { HOSTILE, HOSTILE_BLOBS } from './hostile-texts.mjs';
import { HANG_MS } from './support.mjs';

const isJson = (text) => text.startsWith('{') || text.startsWith('[');
// Secrets found in the hostile texts, written there as they are and encoded.
const SECRETS = new Secrets();
SECRETS.add(['4111', '090-1234-5678', 'a@b', 'x"', '\uff14', '%25%25%25%25', 's3cr3t/tok+en=']);

// The steps a text goes through, each given the text.
const POLICIES = ['off', 'mask', 'block', 'detect-only'];
const STEPS = {
  "reading a client's call": (text) =>
    readMessageText(`{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"c__t","arguments":{"v":${isJson(text) ? text : JSON.stringify(text)}}}}`),
  "reading an upstream's answer": (text) => {
    const buffer = new UpstreamReadBuffer();
    buffer.append(Buffer.from(`{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":${JSON.stringify(text)}}]}}\n`));
    return buffer.readMessage();
  },
  ...Object.fromEntries(
    POLICIES.map((policy) => [
      `the call under ${policy}`,
      (text) => runToolCall({ policy: { request: policy, response: 'off', toon: false }, args: { v: text }, forward: async () => ({ content: [] }) }),
    ]),
  ),
  ...Object.fromEntries(
    POLICIES.map((policy) => [
      `the result under ${policy}, compact form on`,
      (text) =>
        runToolCall({ policy: { request: 'off', response: policy, toon: true }, args: {}, forward: async () => ({ content: [{ type: 'text', text }] }) }),
    ]),
  ),
  'replacing secrets': (text) => SECRETS.redact(text),
  'a diagnostic line': (text) => judgedLine(`[WARN] upstream c: ${text}`, (t) => SECRETS.redact(t)),
  'the audit line': (text) =>
    auditMarkerLine(
      auditEvent({
        toolKey: `c__${text}`,
        connectionKey: 'c',
        startedAt: 0,
        finishedAt: 1,
        argumentsValue: { v: text },
        result: { content: [{ type: 'text', text }] },
        isSuccess: false,
        errorSummary: text,
        client: { name: text, version: text },
        redact: (t) => SECRETS.redact(t),
      }),
    ),
};

// The steps a blob goes through: the result that embeds it, under each policy.
const BLOB_STEPS = Object.fromEntries(
  POLICIES.map((policy) => [
    `a blob under ${policy}`,
    (/** @type {{ mimeType?: string, blob: string }} */ { mimeType, blob }) =>
      runToolCall({
        policy: { request: 'off', response: policy, toon: false },
        args: {},
        forward: async () => ({ content: [{ type: 'resource', resource: { uri: 'file:///hostile', mimeType, blob } }] }),
      }),
  ]),
);

// One run of a step on a text fails its shape at once when it takes more than
// RUN_RATIO times what the step's least time per character on the smallest
// text, measured in the same run, gives for that text (and more than
// RUN_FLOOR_MS, a floor for the pauses a busy machine puts into any run).
// Linear work takes about as long per character at every size; quadratic work
// 16 times as long at 16 times the size, so a run 40 times as long is far
// past any linear step, however busy the machine (which slows both runs), and
// measuring on would only wait for it. A bound of time alone would fail a
// linear step on a busy machine, and so may one run that the machine paused
// for seconds: the second run over the limit on a text fails its shape.
const RUN_RATIO = 40;
const RUN_FLOOR_MS = 2_000;

// The time of one run of a step on a text, in ms; `perChar` holds the least
// time per character seen on the smallest text so far (Infinity before any).
async function runTime(step, text, perChar) {
  const start = performance.now();
  await step(text);
  const spent = performance.now() - start;
  const limit = Math.max(RUN_FLOOR_MS, RUN_RATIO * perChar.least * text.length);
  if (spent > limit && perChar.over !== text.length) perChar.over = text.length;
  else if (spent > limit) {
    throw new Error(
      `one run on ${text.length} characters took ${(spent / 1000).toFixed(1)} s, more than ${RUN_RATIO} times ` +
        `its least time per character on ${perChar.length} (${(limit / 1000).toFixed(1)} s)`,
    );
  }
  return spent;
}

// The least time of one step on one text, over a few runs of at least 5 ms.
// Between them the test's time limit may end it (`signal`): the steps run
// without ever waiting on a timer.
export async function leastTime(step, text, signal, perChar) {
  await runTime(step, text, perChar);
  let least = Infinity;
  for (let r = 0; r < 3; r++) {
    await nextTurn(undefined, { signal });
    let times = 0;
    let spent = 0;
    do {
      spent += await runTime(step, text, perChar);
      times++;
    } while (spent < 5);
    least = Math.min(least, spent / times);
  }
  return least;
}

// How many times longer a step takes on a text of 4 * size than on one of
// `size`: the least of three tries, as a busy machine may slow one measurement.
// The smaller text's least time per character, at the first size a step is
// measured at, bounds each later run (`perChar`).
export async function growth(step, make, size, signal, perChar) {
  const small = make(size);
  const large = make(4 * size);
  let least = Infinity;
  for (let attempt = 0; attempt < 3 && least > MOST_GROWTH; attempt++) {
    const smallTime = await leastTime(step, small, signal, perChar);
    if (perChar.length === 0 || perChar.length === small.length) {
      perChar.least = Math.min(perChar.least, smallTime / small.length);
      perChar.length = small.length;
    }
    least = Math.min(least, (await leastTime(step, large, signal, perChar)) / smallTime);
  }
  return least;
}

export const SIZE = 32 * 1024;
// Linear work grows about 4 times from one size to 4 times that size;
// quadratic work 16 times.
export const MOST_GROWTH = 10;

// The hostile shapes whose place in the list is `part` modulo `parts`: each
// file of test/linear-steps-*.test.mjs runs its share, so that the shares run
// at once. Each shape takes a few seconds with all the steps, all of them together
// about a minute on a machine at rest and many times that on a busy one: the
// time limit of each shape only bounds a hang.
export function stepShapes(part, parts) {
  describe(`each step takes time linear in the size of each hostile text (${part} of ${parts})`, () => {
    // (A blob's length is its Base64's, for the limit of one run.)
    const shapes = [
      ...Object.entries(HOSTILE).map(([shape, make]) => [shape, make, STEPS]),
      ...Object.entries(HOSTILE_BLOBS).map(([shape, make]) => [
        shape,
        (/** @type {number} */ n) => {
          const made = make(n);
          return { ...made, length: made.blob.length };
        },
        BLOB_STEPS,
      ]),
    ];
    for (const [shape, make, steps] of shapes.filter((_, k) => k % parts === part - 1)) {
      test(shape, { timeout: 5 * HANG_MS }, async (t) => {
        const superLinear = [];
        let worst = 0;
        let worstName = '';
        for (const [name, step] of Object.entries(steps)) {
          // A step may cost more per character once its texts pass a size at
          // which the engine stores them otherwise (about 128 KiB): growth past
          // the limit counts only when it is seen again from 4 times the size on.
          let seen;
          const perChar = { least: Infinity, length: 0, over: 0 };
          try {
            seen = await growth(step, make, SIZE, t.signal, perChar);
            if (seen > MOST_GROWTH) seen = Math.min(seen, await growth(step, make, 4 * SIZE, t.signal, perChar));
          } catch (error) {
            error.message = `${name}: ${error.message}`;
            throw error;
          }
          if (seen > MOST_GROWTH) superLinear.push(`${name}: ${seen.toFixed(1)} times for 4 times the text`);
          if (seen > worst) [worst, worstName] = [seen, name];
        }
        t.diagnostic(`at most ${worst.toFixed(1)} times (${worstName})`);
        assert.deepEqual(superLinear, []);
      });
    }
  });
}

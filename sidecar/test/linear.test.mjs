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
//
// Then the shape that was quadratic goes through the sidecar in both modes,
// with real SDK clients and upstreams that answer with the exact text; in HTTP
// mode a second client pings all the while and waits at most a few times as
// long as judging the text takes here, in the same run.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { setImmediate as nextTurn } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { auditEvent, auditMarkerLine } from '../lib/audit.mjs';
import { runToolCall } from '../lib/call-path.mjs';
import { judgedLine } from '../lib/diagnostics.mjs';
import { projectionSecrets, validateProjection } from '../lib/frames.mjs';
import { readMessageText } from '../lib/jsonrpc.mjs';
import { environmentSecrets } from '../lib/secret-rule.mjs';
import { Secrets } from '../lib/secrets.mjs';
import { UpstreamReadBuffer } from '../lib/stdio-transport.mjs';
import { testUpstream } from './fixtures/upstreams.mjs';
import { HOSTILE, HOSTILE_BLOBS, HOSTILE_VALUES } from './hostile-texts.mjs';
import { connectedSidecar, emptyProjection, HANG_MS } from './support.mjs';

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
async function leastTime(step, text, signal, perChar) {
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
async function growth(step, make, size, signal, perChar) {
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

const SIZE = 32 * 1024;
// Linear work grows about 4 times from one size to 4 times that size;
// quadratic work 16 times.
const MOST_GROWTH = 10;

// Each shape takes a few seconds with all the steps, all of them together
// about a minute on a machine at rest and many times that on a busy one: the
// time limit of each shape only bounds a hang.
describe('each step takes time linear in the size of each hostile text', () => {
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
  for (const [shape, make, steps] of shapes) {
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

// The text of the result that was quadratic to read for the compact form.
const ZEROS = `{"a":1.${'0'.repeat(320 * 1024)}1}`;
// Connection key -> response policy; the compact form is on for each.
const CONNECTIONS = { plain: 'off', masked: 'mask', watched: 'detect-only' };

for (const mode of ['stdio', 'http']) {
  describe(`a 320 KiB result of that shape through the sidecar in ${mode} mode`, () => {
    let upstream;
    let connected;
    let url;
    let client;

    before(async () => {
      upstream = await testUpstream(mode);
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(upstream.config),
        policies: Object.fromEntries(Object.entries(CONNECTIONS).map(([key, response]) => [key, { request: 'off', response, toon: true }])),
      };
      connected = await connectedSidecar(mode, runtime, { clientName: 'linear-client' });
      ({ client, url } = connected);
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    test('comes back as written under each policy', { timeout: 5 * HANG_MS }, async (t) => {
      // In HTTP mode another client's pings are answered meanwhile.
      let other;
      let pinging = false;
      let longestWait = 0;
      let pings = 0;
      let pingsDone = Promise.resolve();
      if (mode === 'http') {
        other = new Client({ name: 'other-client', version: '1.0' });
        await other.connect(new StreamableHTTPClientTransport(url));
        pinging = true;
        pingsDone = (async () => {
          while (pinging) {
            const sent = performance.now();
            await other.ping({ timeout: HANG_MS });
            longestWait = Math.max(longestWait, performance.now() - sent);
            pings++;
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
        })();
      }
      try {
        for (const key of Object.keys(CONNECTIONS)) {
          const result = await client.callTool(
            { name: `${key}__text`, arguments: { b64: Buffer.from(ZEROS).toString('base64') } },
            undefined,
            { timeout: HANG_MS },
          );
          // The number does not read back as written: no compact form, and nothing to mask.
          assert.notEqual(result.isError, true, key);
          assert.equal(result.content[0].text, ZEROS, key);
        }
      } finally {
        pinging = false;
        await pingsDone;
        await other?.close();
      }
      if (mode === 'http') {
        // A ping may wait for one judging of the text: at most a few times
        // what judging it under every policy takes here (at least 2 s, for a
        // busy machine's pauses).
        const started = performance.now();
        for (const response of Object.values(CONNECTIONS)) {
          await runToolCall({ policy: { request: 'off', response, toon: true }, args: {}, forward: async () => ({ content: [{ type: 'text', text: ZEROS }] }) });
        }
        const allowed = Math.max(2000, 4 * (performance.now() - started));
        t.diagnostic(`${pings} pings, the longest answered in ${longestWait.toFixed(0)} ms (allowed ${allowed.toFixed(0)} ms)`);
        assert.ok(pings > 0);
        assert.ok(longestWait < allowed, `another client waited ${longestWait.toFixed(0)} ms for its ping, more than ${allowed.toFixed(0)} ms`);
      }
    });
  });
}

// Replacing a connection's secrets costs time linear in the text, whatever
// the number of secrets and of the parts the text is read in: the audit reads
// each "__"-separated part of a tool name as a name, and each reading replaces
// the secrets. With 200 secrets it takes about as long as with one, and four
// times as long for four times the text.
const MANY_SECRETS = 200;
const secretsOf = (count) => {
  const secrets = new Secrets();
  // Tokens, keys and passwords as connections hold them.
  const hex = (k) => createHash('sha256').update(String(k)).digest('hex');
  secrets.add(Array.from({ length: count }, (_, k) => [`ghp_${hex(k).slice(0, 36)}`, `sk-proj-${hex(k)}`, `Summer${2000 + k}!`, `hunter${k}`][k % 4]));
  return secrets;
};
// The secrets' work, given them and a text.
const SECRET_STEPS = {
  'replacing secrets': (secrets, text) => secrets.redact(text),
  'replacing secrets in each part': (secrets, text) => text.split('__').map((part) => secrets.redact(part)).join('__'),
  'the audit line of a tool of that name': (secrets, text) =>
    auditMarkerLine(
      auditEvent({
        toolKey: text,
        startedAt: 0,
        finishedAt: 1,
        argumentsValue: {},
        result: undefined,
        isSuccess: false,
        errorSummary: `Unknown tool: ${text}`,
        redact: (t) => secrets.redact(t),
      }),
    ),
};
// Names of many parts, each of them written encoded or not.
const NAMES = {
  'a+ parts': (n) => run('a+__', n),
  'a parts': (n) => run('aaaa__', n),
  'escaped parts': (n) => run('%41__', n),
};
// More than this many times as long with many secrets as with one is work per
// secret (a pattern copied for each reading was 30 times).
const MOST_SECRETS_RATIO = 3;
const run = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);

// (Each shape's time limit only bounds a hang, as above.)
describe('replacing secrets costs time linear in the text, whatever their number', () => {
  const one = secretsOf(1);
  const many = secretsOf(MANY_SECRETS);
  for (const [shape, make] of Object.entries(NAMES)) {
    test(shape, { timeout: 5 * HANG_MS }, async (t) => {
      const faults = [];
      for (const [name, step] of Object.entries(SECRET_STEPS)) {
        // (Smaller texts than above: each part of a name is judged on its own,
        // which costs more per character than any step above.)
        const text = make(SIZE);
        const perOne = { least: Infinity, length: 0, over: 0 };
        const perMany = { least: Infinity, length: 0, over: 0 };
        let ratio = Infinity;
        for (let attempt = 0; attempt < 3 && ratio > MOST_SECRETS_RATIO; attempt++) {
          ratio = Math.min(
            ratio,
            (await leastTime((s) => step(many, s), text, t.signal, perMany)) / (await leastTime((s) => step(one, s), text, t.signal, perOne)),
          );
        }
        // (Past about 128 KiB the engine stores texts otherwise: see above.)
        const perChar = { least: Infinity, length: 0, over: 0 };
        let seen = await growth((s) => step(many, s), make, SIZE / 4, t.signal, perChar);
        if (seen > MOST_GROWTH) seen = Math.min(seen, await growth((s) => step(many, s), make, SIZE, t.signal, perChar));
        t.diagnostic(`${name}: ${ratio.toFixed(1)} times with ${MANY_SECRETS} secrets, ${seen.toFixed(1)} times for 4 times the text`);
        if (ratio > MOST_SECRETS_RATIO) faults.push(`${name}: ${ratio.toFixed(1)} times as long with ${MANY_SECRETS} secrets as with one`);
        if (seen > MOST_GROWTH) faults.push(`${name}: ${seen.toFixed(1)} times for 4 times the text`);
      }
      assert.deepEqual(faults, []);
    });
  }
});

// Judging a connection's environment value reads its pairs, URLs, flags and
// runs in one pass each, and holds at most MOST_HELD times its length in
// secrets (the value, and each credential held in it), at 4 KiB already; the
// matcher of those secrets is built in time linear in them. Both are timed,
// for each hostile value under names of credentials and of settings, at 16,
// 64 and 256 KiB: linear work takes about as long per character at each
// size (up to 5 times as long measured at the largest on a busy machine,
// where memory in large blocks costs more to get and to reach, and once
// nearly 10 while every file of the suite ran at once), work that grows with
// the square of the value 16 times as long. A step fails its shape when its
// time per character at a size is more than MOST_PER_CHARACTER_GROWTH times
// the least measured at a smaller size (both measured again up to
// REMEASURED times, a little later each time, as a busy machine may slow one
// measurement or several seconds of them; quadratic work stays past the
// bound at every measure, and linear work needs them only when the machine
// is at its busiest): a quadratic step fails once its
// quadratic part is half of its time at 16 KiB, as the rule's reading of a
// private key's header did (some 20 times); a value that holds its length
// squared in secrets fails at 4 KiB, whatever the times.
const VALUE_NAMES = ['PASSWORD', 'API_KEY', 'AUTHORIZATION', 'DEBUG', 'NODE_OPTIONS'];
const VALUE_SIZES = [16 * 1024, 64 * 1024, 256 * 1024];
const MOST_HELD = 8;
const MOST_PER_CHARACTER_GROWTH = 8;
const REMEASURED = 5;

// The steps, each given the variable's name, its value and the secrets held from it.
const VALUE_STEPS = {
  'judging the value': (name, value) => environmentSecrets(name, value),
  'building the matcher of its secrets': (name, value, held) => new Secrets().add(held),
};

describe('judging an environment value and matching its secrets cost time linear in the value', () => {
  for (const [shape, make] of Object.entries(HOSTILE_VALUES)) {
    test(shape, { timeout: 5 * HANG_MS }, async (t) => {
      const faults = [];
      // (A step that grows faster than the value under one name would take
      // minutes under each: the shape fails at the first.)
      names: for (const name of VALUE_NAMES) {
        const values = [4 * 1024, ...VALUE_SIZES].map((size) => make(size));
        const held = [];
        for (const value of values) {
          const secrets = environmentSecrets(name, value);
          const length = secrets.reduce((sum, secret) => sum + secret.length, 0);
          if (length > MOST_HELD * value.length) {
            faults.push(`${name}: ${secrets.length} secrets of ${length} characters held from ${value.length}, more than ${MOST_HELD} times`);
            break;
          }
          held.push(secrets);
        }
        if (held.length < values.length) continue;
        for (const [stepName, step] of Object.entries(VALUE_STEPS)) {
          const perChar = { least: Infinity, length: 0, over: 0 };
          // The least time per character of the step on the value of size `k`.
          const timeOf = async (k) => (await leastTime((value) => step(name, value, held[k]), values[k], t.signal, perChar)) / values[k].length;
          let least = Infinity;
          let leastAt = 0;
          const seen = [];
          for (let k = 1; k < values.length; k++) {
            let time = await timeOf(k);
            if (k === 1) Object.assign(perChar, { least: time, length: values[k].length });
            for (let attempt = 1; attempt <= REMEASURED && time > MOST_PER_CHARACTER_GROWTH * least; attempt++) {
              await new Promise((resolve) => setTimeout(resolve, 1000 * attempt));
              least = Math.min(least, await timeOf(leastAt));
              time = Math.min(time, await timeOf(k));
            }
            seen.push(k === 1 ? '1' : (time / least).toFixed(1));
            if (time > MOST_PER_CHARACTER_GROWTH * least) {
              faults.push(`${name}, ${stepName}: ${(time / least).toFixed(1)} times as long per character at ${values[k].length} as at ${values[leastAt].length}`);
              t.diagnostic(`${name}, ${stepName}: ${seen.join(', ')} times as long per character`);
              break names;
            }
            if (time < least) [least, leastAt] = [time, k];
          }
          t.diagnostic(`${name}, ${stepName}: ${seen.join(', ')} times as long per character`);
        }
      }
      assert.deepEqual(faults, []);
    });
  }
});

// Values of 8 MiB, each under every name above, through the projection's
// secrets and the matcher, as a frame's environment is taken in: nothing
// throws, and a text holding the value, or a credential it holds, has it
// replaced. (Shape -> a credential it holds, or null.)
const LARGE_SIZE = 8 * 1024 * 1024;
const LARGE_VALUES = {
  'numbered credential pairs': 'pw54321',
  'a run of letters and digits': null,
};

describe('an environment value of 8 MiB is judged and its secrets matched', () => {
  for (const [shape, credential] of Object.entries(LARGE_VALUES)) {
    test(shape, { timeout: 5 * HANG_MS }, () => {
      const value = HOSTILE_VALUES[shape](LARGE_SIZE);
      const config = { name: 'large', transportType: 'STDIO', command: 'python3', env: Object.fromEntries(VALUE_NAMES.map((name) => [name, value])) };
      const secrets = new Secrets();
      secrets.add(projectionSecrets(validateProjection({ ...emptyProjection(), configs: [config] })).connections.get('large') ?? []);
      assert.ok(secrets.redact(`a ${value} b`) === 'a [REDACTED] b', 'the value in clear');
      if (credential !== null) {
        assert.ok(value.includes(`=${credential} `));
        assert.equal(secrets.redact(`login ${credential} failed`), 'login [REDACTED] failed');
      }
    });
  }
});

// Percent layers of 256 KiB under a credential's name, taken in as a frame's
// environment is: the value and each credential named here that it holds
// are replaced in each of their readings (the escapes decoded one layer after
// another, a "%" that starts no escape read as written, while 8 characters or
// more are left), each written alone and percent-encoded once more. (Shape ->
// credentials it holds.)
const LAYERED_SIZE = 256 * 1024;
const LAYERED_VALUES = {
  'percent layers under credential keys': ['%25252525252541'],
  'percent layers under setting keys': [],
  'one percent escape layered as deep as the value': [],
  'percent layers parted by & in one quoted credential': [(value) => value.slice('password="'.length, -1)],
};

/**
 * `text` and each of its percent-decodings in turn, while 8 characters or more are left.
 * @param {string} text
 */
function percentReadings(text) {
  const readings = [];
  for (let reading = text; reading.length >= 8 && readings.length <= 8; ) {
    readings.push(reading);
    const next = decodeURIComponent(reading.replace(/%(?![0-9A-Fa-f]{2})/g, '%25'));
    if (next === reading) break;
    reading = next;
  }
  return readings;
}

describe('an environment value of percent layers keeps every reading of it and of its credentials replaced', () => {
  for (const [shape, credentials] of Object.entries(LAYERED_VALUES)) {
    test(shape, { timeout: 5 * HANG_MS }, () => {
      const value = HOSTILE_VALUES[shape](LAYERED_SIZE);
      const config = { name: 'layered', transportType: 'STDIO', command: 'python3', env: { API_KEY: value } };
      const secrets = new Secrets();
      secrets.add(projectionSecrets(validateProjection({ ...emptyProjection(), configs: [config] })).connections.get('layered') ?? []);
      const faults = [];
      for (const credential of [value, ...credentials.map((held) => (typeof held === 'function' ? held(value) : held))]) {
        assert.ok(value.includes(credential));
        for (const [layer, reading] of percentReadings(credential).entries()) {
          const what = `${credential.length === value.length ? 'the value' : `a credential of ${credential.length} characters`}, decoded ${layer} times`;
          if (secrets.redact(`a ${reading} b`) !== 'a [REDACTED] b') faults.push(`${what}: in clear`);
          if (secrets.redact(`q=${encodeURIComponent(reading)}&`) !== 'q=[REDACTED]&') faults.push(`${what}, encoded again: in clear`);
        }
      }
      assert.deepEqual(faults, []);
    });
  }
});

// The audit summary of an error result costs no more than the answer: the
// record keeps the first 500 characters of it, and they are read only as far
// as anything can reach into them. An upstream answers with megabytes of YAML
// flow collections whose double-quoted scalars write no-break spaces as "\_"
// around card numbers (PyYAML's flow dumps over many lines from the Python
// upstream; one long line of them from an SDK upstream), as an error result
// and, for the baseline, as a result. Real SDK clients in stdio and HTTP
// mode, under a connection's response policy off (the answer is only passed
// on) and mask: the error result takes about as long as the result of the
// same text, its sidecar takes about as much memory for it, and another
// client's pings (in stdio mode, the caller's own) are answered meanwhile,
// waiting about as long as they do during the result. Each is a ratio of two
// calls of the same run, never a time; the least of three tries, as a busy
// machine may slow one call. The audit summary is masked as the result is.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { testUpstream } from './fixtures/upstreams.mjs';
import { HOSTILE } from './hostile-texts.mjs';
import { connectedSidecar, emptyProjection, HANG_MS, pingWhile, pythonConfig, pythonYaml, resetPeak, statusKib } from './support.mjs';

const SIZE = 4 * 1024 * 1024;
// More than this many times the result's time, memory or pings' wait is the
// summary read whole: under no policy some 8 to 15 times the time and 3 to 10
// times the memory (under a masking one the summary is of the masked text,
// which one reading finds clean: about the result's cost either way).
const MOST_RATIO = 2;
const LONG_MS = 5 * HANG_MS;
const CARD_IN_CLEAR = /4111(?:\\_| |\u00a0)?1111(?:\\_| |\u00a0)?1111(?:\\_| |\u00a0)?1111/;
const POLICIES = ['off', 'mask'];

// Records a program dumps, each value's groups parted by no-break spaces.
const RECORDS = Array.from({ length: 8 }, (_, k) => ({
  id: `A-${k}`,
  note: '確認 lorem ipsum dolor sit amet consectetur adipiscing elit',
  card: '4111 1111 1111 1111'.replaceAll(' ', '\u00a0'),
  tel: '090 1234 5678'.replaceAll(' ', '\u00a0'),
}));
const DUMP = pythonYaml([RECORDS], 'flow')[0];
const ONE_LINE = 'double-quoted scalars with escaped underscores in flow collections';

// The texts: the tool called and its arguments, for an error result or a result.
const TEXTS = {
  'PyYAML flow dumps': (error) => ({
    upstream: 'py',
    name: 'yaml',
    arguments: { value: [RECORDS], style: 'flow', place: error ? 'error-text' : 'text', times: Math.ceil(SIZE / DUMP.length) },
  }),
  'one line of flow collections': (error) => ({ upstream: 'sdk', name: 'hostile', arguments: { shape: ONE_LINE, size: SIZE, error } }),
};

for (const mode of ['stdio', 'http']) {
  describe(`an error result of ${SIZE / 1024 / 1024} MiB of YAML with "\\_" in ${mode} mode`, () => {
    let upstream;
    let connected;
    let other;

    before(async () => {
      upstream = await testUpstream(mode);
      const configs = [];
      const policies = {};
      for (const policy of POLICIES) {
        configs.push(pythonConfig(`py-${policy}`), upstream.config(`sdk-${policy}`));
        policies[`py-${policy}`] = policies[`sdk-${policy}`] = { request: 'off', response: policy, toon: false };
      }
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, {
        clientName: 'summary-cost',
        env: { HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(LONG_MS) },
      });
      if (mode === 'http') {
        other = new Client({ name: 'other-client', version: '1.0' });
        await other.connect(new StreamableHTTPClientTransport(connected.url));
      }
      // Each upstream's first answer once, so that no measured call waits
      // for an upstream's start or a module's first load.
      for (const policy of POLICIES) {
        await connected.call({ name: `py-${policy}__yaml`, arguments: { value: [RECORDS], style: 'flow', place: 'error-text' } });
        await connected.call({ name: `sdk-${policy}__hostile`, arguments: { shape: ONE_LINE, size: 4096, error: true } });
      }
    });

    after(async () => {
      await other?.close();
      await connected?.close();
      await upstream?.close();
    });

    // One call: how long it took, the memory the sidecar took for it per
    // character of its text, the longest a ping waited meanwhile and how many
    // were answered; its result and its audit event.
    async function measured(call) {
      const { client, sidecar } = connected;
      const events = sidecar.auditEvents().length;
      const pid = sidecar.child.pid;
      const resident = resetPeak(pid);
      const started = performance.now();
      const calling = client.callTool({ name: call.name, arguments: call.arguments }, undefined, { timeout: LONG_MS });
      const [called, pinged] = await Promise.allSettled([calling, pingWhile(other ?? client, calling)]);
      const spent = performance.now() - started;
      if (called.status === 'rejected') throw called.reason;
      if (pinged.status === 'rejected') throw pinged.reason;
      const grew = ((statusKib(pid, 'VmHWM') - resident) * 1024) / SIZE;
      // (The stdio test transport keeps every message it reads.)
      connected.transport.received?.splice(0);
      await sidecar.waitForLine(() => sidecar.auditEvents().length > events, LONG_MS);
      const event = sidecar.auditEvents()[events];
      return { spent, grew, waited: pinged.value.longest, answered: pinged.value.answered, result: called.value, event };
    }

    for (const [name, make] of Object.entries(TEXTS)) {
      for (const policy of POLICIES) {
        test(`${name} under ${policy}: as long, as much memory and as short a wait for pings as the result`, { timeout: 12 * LONG_MS }, async (t) => {
          const ratios = { time: Infinity, memory: Infinity, pings: Infinity };
          const most = MOST_RATIO;
          const over = () => Object.values(ratios).some((r) => r > most);
          // The least of three tries, as a busy machine may slow one of them.
          for (let attempt = 0; attempt < 3 && over(); attempt++) {
            const calls = Object.fromEntries([false, true].map((error) => {
              const call = make(error);
              return [error, { ...call, name: `${call.upstream}-${policy}__${call.name}` }];
            }));
            const result = await measured(calls[false]);
            const error = await measured(calls[true]);
            t.diagnostic(
              `result: ${result.spent.toFixed(0)} ms, ${result.grew.toFixed(1)} bytes per character, pings waited ${result.waited.toFixed(0)} ms; ` +
                `error result: ${error.spent.toFixed(0)} ms, ${error.grew.toFixed(1)} bytes per character, pings waited ${error.waited.toFixed(0)} ms (${error.answered} answered)`,
            );
            assert.equal(result.result.isError, undefined, 'the baseline is a result');
            assert.equal(error.result.isError, true, 'an error result');
            const text = error.result.content[0].text;
            assert.equal(text.length >= SIZE * 0.75, true, 'the whole text answered');
            assert.equal(CARD_IN_CLEAR.test(text), policy === 'off', `the answer ${policy === 'off' ? 'as written' : 'masked'}`);
            assert.ok(error.answered > 0, 'pings answered during the call');
            const summary = error.event.errorSummary;
            assert.equal(typeof summary, 'string');
            assert.ok(summary.length > 0 && summary.length <= 500, `summary of ${summary.length}`);
            assert.ok(!CARD_IN_CLEAR.test(summary) && summary.includes('[CREDIT_CARD]'), `summary: ${summary}`);
            ratios.time = Math.min(ratios.time, error.spent / result.spent);
            // (NaN where the system does not tell a process's peak: not compared.)
            ratios.memory = Math.min(ratios.memory, Number.isNaN(error.grew / result.grew) ? 0 : error.grew / Math.max(result.grew, 1));
            ratios.pings = Math.min(ratios.pings, error.waited / Math.max(result.waited, 20));
          }
          for (const [what, ratio] of Object.entries(ratios)) {
            assert.ok(ratio <= most, `${what}: ${ratio.toFixed(1)} times the result's`);
          }
        });
      }
    }
  });
}

// The shape's text is what the SDK upstream writes.
assert.ok(HOSTILE[ONE_LINE](64).includes('\\_'));

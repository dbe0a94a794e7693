// Judging a text takes memory linear in its length with a small constant,
// whatever its shape: a 32 MiB text of each shape that costs a reader memory
// (brackets left open, arrays nested deep, many strings, many findings) goes
// through the sidecar started with a 2 GiB heap, Node's default on a machine
// with 8 GB, under a masking response policy and
// as an error result under no policy at all (the audit judges every error
// text), in stdio and HTTP mode. The sidecar answers, and answers the next
// request: in HTTP mode one that ended would end every client's session.
// Real SDK clients; the upstream (STDIO in stdio mode, Streamable HTTP in
// HTTP mode) writes each text itself, so no request carries it. Each call
// takes at most PEAK_PER_CHARACTER bytes of the sidecar's resident memory for
// each character of its text: its peak resident set during the call less its
// resident set before it (read from /proc), garbage not yet collected too.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { testUpstream } from './fixtures/upstreams.mjs';
import { HOSTILE } from './hostile-texts.mjs';
import { connectedSidecar, emptyProjection, resetPeak, statusKib } from './support.mjs';

const SIZE = 32 * 1024 * 1024;
const HEAP = '--max-old-space-size=2048';
// The shapes whose reading may keep something per bracket, string or
// finding (those that cost only time are linear.test.mjs's: 32 MiB of each
// would take many minutes), all in stdio mode; in HTTP mode, where one
// process serves every client, the shape that once ended it. The text of
// each, whole, is read the same way in both modes.
const SHAPES = {
  stdio: [
    'opening brackets, then a card',
    'opening braces, then a card',
    'quotes after opening brackets, then a card',
    'arrays nested deep around a card',
    'many strings with escapes',
    'many card numbers',
  ],
  http: ['opening brackets, then a card'],
};
// Connection key -> [response policy, whether the upstream answers with an error result].
const CONNECTIONS = { masked: ['mask', false], plain: ['off', true] };
const CARD_IN_CLEAR = /4111 ?1111 ?1111 ?1111/;
// Bytes of resident memory a call may take per character of its text, by
// shape: three times the most measured, and at least 12 (up to 16 measured,
// with garbage not yet collected; a call after others may reuse what the
// process kept). Reading
// the deep array with JSON.parse took some 50 under either policy, and the
// open brackets as an error result some 40.
const PEAK_PER_CHARACTER = {
  'opening brackets, then a card': 21,
  'opening braces, then a card': 12,
  'quotes after opening brackets, then a card': 21,
  'arrays nested deep around a card': 12,
  'many strings with escapes': 27,
  'many card numbers': 48,
};

for (const mode of ['stdio', 'http']) {
  describe(`32 MiB texts through the sidecar with a 2 GiB heap in ${mode} mode`, () => {
    let upstream;
    let connected;

    before(async () => {
      upstream = await testUpstream(mode);
      const runtime = {
        ...emptyProjection(),
        configs: Object.keys(CONNECTIONS).map(upstream.config),
        policies: Object.fromEntries(Object.entries(CONNECTIONS).map(([key, [response]]) => [key, { request: 'off', response, toon: false }])),
      };
      connected = await connectedSidecar(mode, runtime, {
        clientName: 'memory-client',
        env: { HALVIX_MCP_UPSTREAM_TIMEOUT_MS: '600000' },
        nodeFlags: [HEAP],
      });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    test('each shape is answered, masked or as written, and so is the next request', { timeout: 1_800_000 }, async (t) => {
      const ended = connected.sidecar.exited.then(({ code, signal }) => {
        const { lines } = connected.sidecar;
        const said = lines.find((line) => /FATAL ERROR/.test(line)) ?? lines.slice(-2).join(' / ');
        throw new Error(`the sidecar ended (${signal ?? code}): ${said.slice(0, 300)}`);
      });
      ended.catch(() => {});
      for (const shape of SHAPES[mode]) {
        for (const [key, [policy, error]] of Object.entries(CONNECTIONS)) {
          const label = `${shape} under ${policy}${error ? ' as an error result' : ''}`;
          const started = performance.now();
          const pid = connected.sidecar.child.pid;
          const before = resetPeak(pid);
          const result = await Promise.race([
            connected.client.callTool({ name: `${key}__hostile`, arguments: { shape, size: SIZE, error } }, undefined, { timeout: 600_000 }),
            ended,
          ]);
          // (The stdio test transport keeps every message it reads.)
          connected.transport.received?.splice(0);
          const text = result.content?.[0]?.text;
          assert.equal(typeof text, 'string', label);
          assert.equal(result.isError === true, error, label);
          if (policy === 'mask') assert.ok(!CARD_IN_CLEAR.test(text), `${label}: a card in clear`);
          else assert.ok(text === HOSTILE[shape](SIZE), `${label}: not as written`);
          const grew = ((statusKib(pid, 'VmHWM') - before) * 1024) / SIZE;
          t.diagnostic(`${label}: ${((performance.now() - started) / 1000).toFixed(1)} s, ${grew.toFixed(1)} bytes per character`);
          // (NaN where the system does not tell a process's peak.)
          assert.ok(!(grew > PEAK_PER_CHARACTER[shape]), `${label}: ${grew.toFixed(1)} bytes per character, more than ${PEAK_PER_CHARACTER[shape]}`);
          await Promise.race([connected.client.ping({ timeout: 60_000 }), ended]);
        }
      }
    });
  });
}

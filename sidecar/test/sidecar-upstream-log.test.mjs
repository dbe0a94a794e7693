// The sidecar's own log lines (its standard error, kept in the application's
// log) that quote what an upstream sent: a response to a call already
// answered or to no call at all, which the SDK client reports whole ("Received
// a response for an unknown message ID: {...}"), the message of an
// upstream that refuses to initialize, and a line of an upstream's standard
// error. Personal data in them is masked whatever the connection's policies.
// A real MCP client in stdio and HTTP mode; the Python upstream, its policies
// all off.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { AUDIT_MARKER, connectedSidecar, emptyProjection, inClearFolded, pythonConfig, selfQuotingKept } from './support.mjs';

// What the upstream says about its customer.
const CUSTOMER = 'customer card 4111 1111 1111 1111, mail taro.yamada@example.com';
const PLACEHOLDERS = ['[CREDIT_CARD]', '[EMAIL]'];
const OFF = { request: 'off', response: 'off', toon: false };

const resultTexts = (result) => (result.content ?? []).filter((item) => item.type === 'text').map((item) => item.text);

for (const mode of ['stdio', 'http']) {
  describe(`upstream messages quoted in the sidecar's log in ${mode} mode`, () => {
    let connected;
    let sidecar;

    before(async () => {
      const runtime = {
        ...emptyProjection(),
        // (An environment value that reads as a credential is kept out of the
        // log as a secret: this one reads as ordinary text.)
        configs: [pythonConfig('py'), pythonConfig('refusing', { PY_UPSTREAM_INIT_ERROR: 'refuse-initialize' })],
        policies: { py: OFF, refusing: OFF },
      };
      connected = await connectedSidecar(mode, runtime, { clientName: 'upstream-log-client' });
      sidecar = connected.sidecar;
    });

    after(async () => {
      await connected?.close();
    });

    // Log lines from the `from`th on (audit markers aside) in which a reader
    // finds the card or the address.
    const linesInClear = (from) => sidecar.lines.slice(from).filter((line) => !line.startsWith(AUDIT_MARKER) && inClearFolded(line));
    // The faults of warning lines that quote the upstream: each masked.
    const unmasked = (lines) =>
      lines.flatMap((line) => [
        ...PLACEHOLDERS.filter((placeholder) => !line.includes(placeholder)).map((placeholder) => `no ${placeholder} in: ${line}`),
        ...(inClearFolded(line) ? [`in clear: ${line}`] : []),
      ]);

    test('a response to a call already answered, or to no call: the warning quoting it is masked', async () => {
      const failures = [];
      const from = sidecar.lines.length;
      // Tool -> what the client gets (the policies are off). Each tool's extra
      // response is quoted in one warning.
      const cases = [
        { tool: 'twice', text: CUSTOMER },
        { tool: 'stray', text: 'ok' },
      ];
      for (const c of cases) {
        const { result } = await connected.call({ name: `py__${c.tool}`, arguments: {} });
        if (result.isError || resultTexts(result)[0] !== c.text) failures.push(`${c.tool}: the client got ${JSON.stringify(result)}`);
      }
      const quoting = (line) => line.includes('unknown message ID');
      await sidecar.waitForLine(() => sidecar.lines.filter(quoting).length >= cases.length);
      failures.push(...unmasked(sidecar.lines.filter(quoting)));
      for (const line of linesInClear(from)) if (!quoting(line)) failures.push(`in clear: ${line}`);
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test("an upstream's standard-error line: masked, and the escapes no reading reached left out", async () => {
      const failures = [];
      // Depth of the line the upstream writes -> the log line it must be
      // (null: any line that holds neither value in clear). Each quotes itself
      // that many times over, its percent signs written as \u0025 escapes
      // (5.6 KB at depth 11).
      const rows = [
        [5, `[upstream py] ${selfQuotingKept(5)}`],
        [11, null],
      ];
      for (const [depth, expected] of rows) {
        const from = sidecar.lines.length;
        const { result } = await connected.call({ name: 'py__complain', arguments: { depth } });
        if (result.isError || resultTexts(result)[0] !== 'noted') failures.push(`depth ${depth}: the client got ${JSON.stringify(result)}`);
        const line = await sidecar.waitForLine((l) => sidecar.lines.indexOf(l) >= from && l.startsWith('[upstream py] mail '));
        if (expected !== null && line !== expected) failures.push(`depth ${depth}: ${line}`);
        if (inClearFolded(line)) failures.push(`depth ${depth}: in clear: ${line.slice(0, 300)}`);
        if (/%[0-9A-Fa-f]{2}|\\u[0-9A-Fa-f]{4}/.test(line)) failures.push(`depth ${depth}: an escape is left: ${line.slice(0, 300)}`);
      }
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });

    test('an upstream that refuses to initialize: its call fails and the warning quoting it is masked', async () => {
      const failures = [];
      const from = sidecar.lines.length;
      const { result } = await connected.call({ name: 'refusing__save', arguments: { record: 'none', place: 'saved-text' } });
      if (result.isError !== true) failures.push(`the call did not fail: ${JSON.stringify(result)}`);
      // Written when the connection was opened with the projection, and again
      // when the call tried it once more.
      const refused = (line) => line.includes('upstream refusing unavailable');
      await sidecar.waitForLine(refused);
      failures.push(...unmasked(sidecar.lines.filter(refused)));
      for (const line of linesInClear(from)) if (!refused(line)) failures.push(`in clear: ${line}`);
      assert.deepEqual(failures, [], `${failures.length} failing`);
    });
  });
}

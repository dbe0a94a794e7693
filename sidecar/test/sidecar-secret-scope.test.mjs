// A connection's secrets are replaced in that connection's texts (its
// client's error texts, its error results, the audit records of its calls
// and its upstream's log lines), and every connection's in the gateway's own
// texts; the gateway's own credential (the tool search token) in every text.
// So a short credential that is an ordinary word ("postgres", "admin") in one
// connection's environment is kept where another connection writes it. An
// HTTP connection's headers are judged by their names: its credentials
// (Authorization in any letter case and scheme, X-API-Key, Cookie) replaced,
// its settings (Accept, Content-Type, User-Agent, X-Region, X-Tenant) kept as
// written. And a value the rule fails to judge is a secret whole, logged by
// its connection and name, and the gateway goes on. Real Python upstreams
// started with each connection's environment, a Streamable HTTP upstream
// that echoes its request's headers, real SDK clients, in stdio and HTTP mode.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startStreamableUpstream } from './fixtures/upstreams.mjs';
import { UNJUDGED } from './fixtures/throwing_rule.mjs';
import { RUNTIME_MARKER } from '../lib/frames.mjs';
import { connectedSidecar, emptyProjection, FIXTURES_DIR, frame, loggedCall, pythonConfig } from './support.mjs';

const R = '[REDACTED]';
const OFF = { request: 'off', response: 'off', toon: false };
const MASK = { request: 'off', response: 'mask', toon: false };
// A's environment holds short credentials that are ordinary words; B's holds
// one of them as a setting.
const A_ENV = { DB_PASSWORD: 'postgres', ADMIN_PASSWORD: 'admin', LOG_LEVEL: 'info' };
const B_ENV = { DB_USER: 'postgres', DB_NAME: 'crm' };
// The gateway's own credential.
const SEARCH_TOKEN = 'ts-5c1f9e7a3b2d8c4e6f0a';
// The STDIO connections: their environment and policy.
const STDIO = { alpha: [A_ENV, OFF], alphamask: [A_ENV, MASK], beta: [B_ENV, OFF], betamask: [B_ENV, MASK] };
// What each connection's upstream writes, and what it reads as in that
// connection's texts: A's credentials replaced in A's, kept in B's; the
// search token replaced in both.
const TEXT = `connect to postgres as admin failed (log info, db crm, token ${SEARCH_TOKEN})`;
const STRUCTURED = { database: 'postgres', role: 'admin', region: 'eu' };
const KEPT = {
  alpha: `connect to ${R} as ${R} failed (log info, db crm, token ${R})`,
  beta: `connect to postgres as admin failed (log info, db crm, token ${R})`,
};
const KEPT_STRUCTURED = { alpha: { database: R, role: R, region: 'eu' }, beta: STRUCTURED };
const owner = (key) => (key.startsWith('alpha') ? 'alpha' : 'beta');
// Where the upstream puts its text, and the error text the client gets.
const ERROR_PLACES = {
  raise: (key, text) => `Upstream ${key} failed: MCP error -32000: ${text}`,
  'error-text': (key, text) => text,
};

// The HTTP connections' headers: credentials and settings.
const BEARER = 'at-4e8b1d7c9a2f5e3b';
const TOKEN = 'tk-7f2a9c4e1b8d';
const CREDENTIAL_HEADERS = { Authorization: `Bearer ${BEARER}`, 'X-API-Key': 'xk-Qw7Er4Ty1Ui9', Cookie: 'sid=Zm9vYmFyLWNvb2tpZQ' };
const SETTING_HEADERS = { Accept: 'application/json', 'Content-Type': 'application/json', 'User-Agent': 'acme-mcp/1.2', 'X-Region': 'eu', 'X-Tenant': 'acme' };
// Another connection's Authorization, its name in lower case, of another scheme.
const LOWER_HEADERS = { authorization: `Token ${TOKEN}`, 'X-Region': 'eu' };
const HTTP = {
  web: [{ ...CREDENTIAL_HEADERS, ...SETTING_HEADERS }, OFF],
  webmask: [{ ...CREDENTIAL_HEADERS, ...SETTING_HEADERS }, MASK],
  lower: [LOWER_HEADERS, OFF],
};
// Each connection's credentials as they stand in a text, longest first.
const HEADER_CREDENTIALS = {
  web: [...Object.values(CREDENTIAL_HEADERS), BEARER],
  webmask: [...Object.values(CREDENTIAL_HEADERS), BEARER],
  lower: [LOWER_HEADERS.authorization, TOKEN],
};
// (The SDK's server writes its error's code before the message too.)
const HTTP_ERROR_PLACES = {
  raise: (key, text) => ERROR_PLACES.raise(key, `MCP error -32000: ${text}`),
  'error-text': ERROR_PLACES['error-text'],
};
const replaced = (text, secrets) => secrets.reduce((t, secret) => t.replaceAll(secret, R), text);
const resultText = (result) => result.content.map((item) => item.text).join(' ');

// As the application projects its connections: every value of an
// environment or of the headers is sensitive.
function runtime(httpUrl) {
  const configs = [
    ...Object.entries(STDIO).map(([name, [env]]) => ({ ...pythonConfig(name, env), sensitiveValues: Object.values(env) })),
    ...Object.entries(HTTP).map(([name, [headers]]) => ({
      name,
      transportType: 'STREAMABLE_HTTP',
      url: httpUrl,
      authType: 'API_KEY',
      headers,
      sensitiveValues: Object.values(headers),
    })),
  ];
  const policies = Object.fromEntries([...Object.entries(STDIO), ...Object.entries(HTTP)].map(([name, [, policy]]) => [name, policy]));
  return {
    ...emptyProjection(),
    configs,
    policies,
    toolSearch: { bearerToken: SEARCH_TOKEN, endpoint: 'https://embeddings.example/v1', model: 'text-embedding-3-small' },
  };
}

for (const mode of ['stdio', 'http']) {
  describe(`each connection's secrets in its own texts, in ${mode} mode`, () => {
    let connected;
    let upstream;

    before(async () => {
      upstream = await startStreamableUpstream('echo');
      connected = await connectedSidecar(mode, runtime(upstream.url), { clientName: 'scope-client' });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    test("a connection's credentials that are ordinary words are replaced in its texts and kept in another's", async () => {
      const faults = [];
      for (const key of Object.keys(STDIO)) {
        for (const [place, errorText] of Object.entries(ERROR_PLACES)) {
          const { result, event, logged } = await loggedCall(connected, key, 'fail', { text: TEXT, structured: STRUCTURED, place });
          const expected = errorText(key, KEPT[owner(key)]);
          const what = `${key} ${place}`;
          if (result.isError !== true) faults.push(`${what}: no error`);
          if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
          if (place === 'error-text' && JSON.stringify(result.structuredContent) !== JSON.stringify(KEPT_STRUCTURED[owner(key)])) {
            faults.push(`${what} structured: ${JSON.stringify(result.structuredContent)}`);
          }
          if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
          if (JSON.stringify(logged) !== JSON.stringify([`[upstream ${key}] ${KEPT[owner(key)]}`])) faults.push(`${what} log: ${JSON.stringify(logged)}`);
        }
      }
      assert.deepEqual(faults, []);
    });

    test("an HTTP connection's credentials are replaced where its upstream quotes them, its settings kept as written", async () => {
      const faults = [];
      for (const [key, [headers]] of Object.entries(HTTP)) {
        // The upstream echoes the request's headers in an error result, or
        // fails the call with them; or fails it with a text that quotes each
        // credential alone beside the settings.
        const quoted = `${HEADER_CREDENTIALS[key].join(', ')} refused for ${Object.values(headers).join(', ')}`;
        const calls = [
          ...['error-text', 'raise'].map((place) => ({ place, tool: 'headers', args: { names: Object.keys(headers), place } })),
          { place: 'raise', tool: 'raise', args: { b64: Buffer.from(quoted).toString('base64') } },
        ];
        for (const { place, tool, args } of calls) {
          const written = upstream.written.length;
          const { result, event } = await connected.call({ name: `${key}__${tool}`, arguments: args });
          const what = `${key} ${tool} ${place}`;
          // What the upstream wrote: each header as the request had it (the
          // SDK's own Accept, which starts with the connection's).
          const text = tool === 'raise' ? quoted : upstream.written[written];
          for (const [name, value] of Object.entries(headers)) {
            if (!text?.includes(tool === 'raise' ? value : `${name.toLowerCase()}: ${value}`)) faults.push(`${what}: the upstream got no ${name}: ${text}`);
          }
          const expected = HTTP_ERROR_PLACES[place](key, replaced(text, HEADER_CREDENTIALS[key]));
          if (result.isError !== true) faults.push(`${what}: no error`);
          if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
          if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
        }
      }
      assert.deepEqual(faults, []);
    });

    test("the gateway's own texts replace every connection's secrets", async () => {
      const name = `nobody__connect to postgres as admin with ${BEARER}, ${TOKEN} or ${SEARCH_TOKEN} in eu`;
      const kept = `nobody__connect to ${R} as ${R} with ${R}, ${R} or ${R} in eu`;
      const { result, event } = await connected.call({ name, arguments: {} });
      assert.equal(resultText(result), `Unknown tool: ${kept}`);
      assert.equal(event.toolName, kept);
      assert.equal(event.errorSummary, `Unknown tool: ${kept}`);
      if (mode === 'http') {
        // A later projection refused: the warning names the fault, here a connection's credential.
        const { sidecar } = connected;
        sidecar.send(frame(2, { ...emptyProjection(), policies: { 'postgres.admin': 'off' } }));
        await sidecar.waitForLine((line) => line === `${RUNTIME_MARKER}failed:2`);
        const warning = await sidecar.waitForLine((line) => line.startsWith('[WARN] runtime projection 2 refused'));
        assert.equal(warning, `[WARN] runtime projection 2 refused: runtime.policies.${R}.${R} is not an object`);
      }
    });

    test('no line of standard error holds a credential', () => {
      const credentials = [BEARER, TOKEN, SEARCH_TOKEN, ...Object.values(CREDENTIAL_HEADERS)];
      assert.deepEqual(connected.sidecar.lines.filter((line) => credentials.some((c) => line.includes(c))), []);
    });
  });

  describe(`a value the rule fails to judge, in ${mode} mode`, () => {
    const BIG = `${UNJUDGED}9c4e2a7f`;
    const ODD = `${UNJUDGED}b81d`;
    let connected;
    let upstream;

    before(async () => {
      upstream = await startStreamableUpstream('echo');
      const env = { BIG, LOG_LEVEL: 'info' };
      const headers = { 'X-Odd': ODD, 'X-Region': 'eu' };
      const configs = [
        { ...pythonConfig('odd', env), sensitiveValues: Object.values(env) },
        { name: 'oddweb', transportType: 'STREAMABLE_HTTP', url: upstream.url, authType: 'NONE', headers, sensitiveValues: Object.values(headers) },
      ];
      // The sidecar with a rule that throws on those values (see throwing_rule.mjs).
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies: { odd: OFF, oddweb: OFF } }, {
        clientName: 'unjudged-client',
        nodeFlags: ['--import', join(FIXTURES_DIR, 'throwing_rule_hooks.mjs')],
      });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    test('is a secret whole, logged by its connection and name, and the gateway goes on', async () => {
      const { sidecar } = connected;
      for (const [key, place, name] of [['odd', 'environment variable', 'BIG'], ['oddweb', 'header', 'X-Odd']]) {
        const warning = await sidecar.waitForLine((line) => line.startsWith(`[WARN] upstream ${key}: `));
        assert.equal(warning, `[WARN] upstream ${key}: the value of ${place} ${name} could not be judged (RangeError): it is replaced whole wherever it stands`);
      }
      const { result, event, logged } = await loggedCall(connected, 'odd', 'fail', { text: `value ${BIG} at info`, place: 'error-text' });
      assert.equal(resultText(result), `value ${R} at info`);
      assert.equal(event.errorSummary, `value ${R} at info`);
      assert.deepEqual(logged, [`[upstream odd] value ${R} at info`]);
      const echoed = await connected.call({ name: 'oddweb__headers', arguments: { names: ['X-Odd', 'X-Region'] } });
      assert.equal(resultText(echoed.result), `refused the request with headers x-odd: ${R}; x-region: eu`);
      // Neither the value nor the rule's message, which quotes it, is written.
      assert.deepEqual(sidecar.lines.filter((line) => line.includes(UNJUDGED) || line.includes('call stack')), []);
    });
  });
}

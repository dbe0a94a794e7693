// A connection's secrets are replaced in that connection's texts (its
// client's error texts, its error results, the audit records of its calls
// and its upstream's log lines), and every connection's in the gateway's own
// texts; the gateway's own credential (the tool search token) in every text.
// So a short credential that is an ordinary word ("postgres", "admin") in one
// connection's environment is kept where another connection writes it. An
// HTTP connection's header values are its credentials, replaced (Authorization
// in any letter case and scheme, X-API-Key, Cookie, and under names that name
// no credential a session's UUID, a license key), but where they read as
// settings (Accept, Content-Type, User-Agent, X-Region, X-Tenant,
// Notion-Version, Accept-Language, Cache-Control), kept as written; so too
// where an upstream that refuses the connection quotes them, in the warning
// about it. And a value the rule fails to judge is a secret whole, logged by
// its connection and name, and the gateway goes on. Real Python upstreams
// started with each connection's environment, a Streamable HTTP upstream
// that echoes its request's headers, an HTTP upstream that refuses every
// request, real SDK clients, in stdio and HTTP mode.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { headerText, startStreamableUpstream } from './fixtures/upstreams.mjs';
import { UNJUDGED } from './fixtures/throwing_rule.mjs';
import { RUNTIME_MARKER } from '../lib/frames.mjs';
import {
  connectedSidecar,
  credentialsInClear,
  emptyProjection,
  frame,
  loggedCall,
  notOnlyValuesReplaced,
  pythonConfig,
  sharedRuns,
  standInFlags,
} from './support.mjs';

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
// Credentials under names that name none (a session's UUID, a license key, a
// session's key), beside settings.
const LIKE_SETTING_CREDENTIALS = { 'X-Metabase-Session': '3f6c1a9e-7b2d-4e58-9a0c-d41e8b7f2c65', 'X-License': 'WXYZ-4K7P-9QLM-2RTV', 'X-Session': 'Kf83-xQ9v-Lm27-pZ4c' };
const MORE_SETTINGS = {
  'Notion-Version': '2022-06-28',
  'Accept-Language': 'ja,en-US;q=0.9',
  'Cache-Control': 'no-cache, max-age=0',
  'User-Agent': 'halvix-test/1.2.3 (linux)',
  'X-Region': 'us-east-1',
  'X-Tenant': 'acme-corp',
  'X-Request-Source': 'mcp-gateway',
};
const NAMED_HEADERS = { ...LIKE_SETTING_CREDENTIALS, ...MORE_SETTINGS };
const HTTP = {
  web: [{ ...CREDENTIAL_HEADERS, ...SETTING_HEADERS }, OFF],
  webmask: [{ ...CREDENTIAL_HEADERS, ...SETTING_HEADERS }, MASK],
  lower: [LOWER_HEADERS, OFF],
  named: [NAMED_HEADERS, OFF],
  namedmask: [NAMED_HEADERS, MASK],
};
// The connections to the upstream that refuses every request.
const REFUSED = { refused: [NAMED_HEADERS, OFF], refusedmask: [NAMED_HEADERS, MASK] };
// Each connection's credentials as they stand in a text, longest first, and
// its settings.
const HEADER_CREDENTIALS = {
  web: [...Object.values(CREDENTIAL_HEADERS), BEARER],
  webmask: [...Object.values(CREDENTIAL_HEADERS), BEARER],
  lower: [LOWER_HEADERS.authorization, TOKEN],
  named: Object.values(LIKE_SETTING_CREDENTIALS),
  namedmask: Object.values(LIKE_SETTING_CREDENTIALS),
  refused: Object.values(LIKE_SETTING_CREDENTIALS),
  refusedmask: Object.values(LIKE_SETTING_CREDENTIALS),
};
const HEADER_SETTINGS = {
  web: Object.values(SETTING_HEADERS),
  webmask: Object.values(SETTING_HEADERS),
  lower: [LOWER_HEADERS['X-Region']],
  named: Object.values(MORE_SETTINGS),
  namedmask: Object.values(MORE_SETTINGS),
  refused: Object.values(MORE_SETTINGS),
  refusedmask: Object.values(MORE_SETTINGS),
};
const IN_CLEAR = Object.fromEntries(Object.entries(HEADER_CREDENTIALS).map(([key, credentials]) => [key, credentialsInClear(credentials)]));
// (The SDK's server writes its error's code before the message too.)
const HTTP_ERROR_PLACES = {
  raise: (key, text) => ERROR_PLACES.raise(key, `MCP error -32000: ${text}`),
  'error-text': ERROR_PLACES['error-text'],
};
const replaced = (text, secrets) => secrets.reduce((t, secret) => t.replaceAll(secret, R), text);
const resultText = (result) => result.content.map((item) => item.text).join(' ');

/**
 * The faults of one of connection `key`'s texts (`got`) that quotes what its
 * upstream wrote (`written`, with what the gateway writes around it): a
 * credential of the connection in clear, anything changed but spans
 * replaced, a setting not kept as written beside them, or else not the
 * credentials alone replaced.
 */
function headerTextFaults(what, key, written, got) {
  const faults = [];
  const expected = replaced(written, HEADER_CREDENTIALS[key]);
  const found = IN_CLEAR[key](got);
  if (found.length > 0) faults.push(`${what}: ${JSON.stringify(found)} in clear: ${got}`);
  const changed = notOnlyValuesReplaced(written, got);
  if (changed !== null) faults.push(`${what}: ${changed}`);
  for (const setting of HEADER_SETTINGS[key]) {
    if (expected.split(setting).length !== String(got).split(setting).length) faults.push(`${what}: ${setting} not kept: ${got}`);
  }
  if (faults.length === 0 && got !== expected) faults.push(`${what}: ${got}`);
  return faults;
}

// The number `n` spelled with the letters a-j: no credential stands in it.
const spelled = (n) => [...n.toString(10)].map((digit) => 'abcdefghij'[digit]).join('');
// How the SDK reports an upstream's refusal of its request, before the text
// of the answer.
const REFUSAL = 'Streamable HTTP error: Error POSTing to endpoint: ';

/**
 * An HTTP upstream that refuses every request (403): its answer quotes the
 * request's headers `names` (as headerText writes them), then the values of
 * the headers `alone`, each alone, and ends with a marker that numbers the
 * refusal. (The audit record keeps 500 characters of a summary: the answer
 * is shorter.) Resolves { url, written: each answer's text, close }.
 */
async function startRefusingUpstream(names, alone) {
  const written = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const values = alone.map((name) => req.headers[name.toLowerCase()]);
      const text = `${headerText(req.headers, names)}; quoted ${values.join(', ')} (refusal zq${spelled(written.length)})`;
      written.push(text);
      res.writeHead(403, { 'Content-Type': 'text/plain' }).end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    written,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// As the application projects its connections: every value of an
// environment or of the headers is sensitive.
function runtime(httpUrl, refusingUrl) {
  const http = (url) => ([name, [headers]]) => ({
    name,
    transportType: 'STREAMABLE_HTTP',
    url,
    authType: 'API_KEY',
    headers,
    sensitiveValues: Object.values(headers),
  });
  const configs = [
    ...Object.entries(STDIO).map(([name, [env]]) => ({ ...pythonConfig(name, env), sensitiveValues: Object.values(env) })),
    ...Object.entries(HTTP).map(http(httpUrl)),
    ...Object.entries(REFUSED).map(http(refusingUrl)),
  ];
  const policies = Object.fromEntries([STDIO, HTTP, REFUSED].flatMap(Object.entries).map(([name, [, policy]]) => [name, policy]));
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
    let refusing;

    before(async () => {
      upstream = await startStreamableUpstream('echo');
      refusing = await startRefusingUpstream(Object.keys(NAMED_HEADERS), Object.keys(LIKE_SETTING_CREDENTIALS));
      connected = await connectedSidecar(mode, runtime(upstream.url, refusing.url), { clientName: 'scope-client' });
      // Each refused connection's first refusal, once the projection is applied.
      for (const key of Object.keys(REFUSED)) await connected.sidecar.waitForLine((line) => line.startsWith(`[WARN] upstream ${key} unavailable: `));
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
      await refusing?.close();
    });

    test('the tables: no two credentials share a run of characters, none stands in a text kept as written', () => {
      // (A credential and a value that holds it share theirs.)
      const credentials = Object.values(HEADER_CREDENTIALS).flat();
      assert.deepEqual(sharedRuns(credentials.filter((c) => !credentials.some((other) => other !== c && c.includes(other)))), []);
      const kept = [...Object.values(HEADER_SETTINGS).flat(), ...Object.keys(NAMED_HEADERS).map((name) => name.toLowerCase()), REFUSAL, 'refused the request with headers'];
      assert.deepEqual(kept.filter((text) => Object.values(IN_CLEAR).some((inClear) => inClear(text).length > 0)), []);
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
          const quoting = HTTP_ERROR_PLACES[place](key, text);
          if (result.isError !== true) faults.push(`${what}: no error`);
          faults.push(...headerTextFaults(`${what} client`, key, quoting, resultText(result)));
          faults.push(...headerTextFaults(`${what} audit`, key, quoting, event.errorSummary));
        }
      }
      assert.deepEqual(faults, []);
    });

    test("an upstream's refusal quoting a connection's headers: its credentials replaced in the client's error, the audit record and the warning, its settings kept", async () => {
      const { sidecar } = connected;
      const faults = [];
      for (const [key, [headers]] of Object.entries(REFUSED)) {
        // This call's refusal: the connection is opened again for it, and
        // the warning about it ends with the refusal's marker.
        const n = refusing.written.length;
        const { result, event } = await connected.call({ name: `${key}__headers`, arguments: {} });
        const what = `${key} refused`;
        const text = refusing.written[n];
        if (text === undefined) {
          faults.push(`${what}: the upstream got no request`);
          continue;
        }
        const warning = await sidecar.waitForLine((line) => line.startsWith(`[WARN] upstream ${key} unavailable: `) && line.endsWith(`(refusal zq${spelled(n)})`));
        for (const [name, value] of Object.entries(headers)) {
          if (!text.includes(`${name.toLowerCase()}: ${value}`)) faults.push(`${what}: the upstream got no ${name}: ${text}`);
        }
        if (result.isError !== true) faults.push(`${what}: no error`);
        faults.push(...headerTextFaults(`${what} client`, key, `Upstream ${key} failed: ${REFUSAL}${text}`, resultText(result)));
        faults.push(...headerTextFaults(`${what} audit`, key, `Upstream ${key} failed: ${REFUSAL}${text}`, event.errorSummary));
        faults.push(...headerTextFaults(`${what} log`, key, `[WARN] upstream ${key} unavailable: ${REFUSAL}${text}`, warning));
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
      const credentials = [BEARER, TOKEN, SEARCH_TOKEN, ...Object.values(CREDENTIAL_HEADERS), ...Object.values(LIKE_SETTING_CREDENTIALS)];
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
        nodeFlags: standInFlags('rule'),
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

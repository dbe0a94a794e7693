// A connection's secrets kept out of what the sidecar writes (the client's
// error texts, the audit record, its log lines) in every reading of it, the
// secret written as it is or encoded; and the settings of its environment,
// which are no secrets, kept as written there. A real Python upstream started
// with the connection's environment, real SDK clients, in stdio and HTTP mode.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connectedSidecar, emptyProjection, FIXTURES_DIR, pythonEncoded, views } from './support.mjs';

const PYTHON_UPSTREAM = join(FIXTURES_DIR, 'python_upstream.py');
const SECRET = 's3cr3t/tok+en=';
const SETTINGS = { PYTHONUNBUFFERED: '1', DEBUG: 'true', LOG_LEVEL: 'info', NODE_ENV: 'production', PORT: '8080', TZ: 'Asia/Tokyo', DATA_DIR: '/srv/data' };
// Secrets by their names, by their look, and one the upstream writes encoded too.
const CREDENTIALS = { API_TOKEN: 'hunter2', UPSTREAM_REF: 'ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R', SERVICE_TOKEN: SECRET };
const ENVIRONMENT = { ...SETTINGS, ...CREDENTIALS };
// Each secret, and the one as it stands in the upstream's query string.
const SECRETS = [...Object.values(CREDENTIALS), pythonEncoded([['urlencode', SECRET]])[0].slice('token='.length)];
const OFF = { request: 'off', response: 'off', toon: false };
const MASK = { request: 'off', response: 'mask', toon: false };

// As the application projects a STDIO connection: its credentials are its environment.
const pythonConfig = (name) => ({
  name,
  transportType: 'STDIO',
  command: 'python3',
  args: [PYTHON_UPSTREAM],
  env: ENVIRONMENT,
  sensitiveValues: Object.values(ENVIRONMENT),
});
const resultText = (result) => result.content.map((item) => item.text).join(' ');
// The texts of `texts` in whose views (decoded, JSON read again) a secret stands.
const holdingSecrets = (texts) => texts.filter((text) => views(text).some((view) => SECRETS.some((s) => view.includes(s))));

for (const mode of ['stdio', 'http']) {
  describe(`secrets of a connection's environment in ${mode} mode`, () => {
    let connected;
    let sidecar;
    const clientTexts = [];

    before(async () => {
      const runtime = { ...emptyProjection(), configs: [pythonConfig('py'), pythonConfig('pymask')], policies: { py: OFF, pymask: MASK } };
      connected = await connectedSidecar(mode, runtime, { clientName: 'secrets-client' });
      sidecar = connected.sidecar;
    });

    after(async () => {
      await connected?.close();
    });

    test('settings quoted in an error are kept as written, credentials replaced', async () => {
      const names = Object.keys(ENVIRONMENT);
      const quoted = `order 2024-0115 failed: ${names.map((name) => `${name}=${SETTINGS[name] ?? '[REDACTED]'}`).join(' ')}`;
      const { result, event } = await connected.call({ name: 'py__environment', arguments: { names, place: 'raise' } });
      clientTexts.push(resultText(result));
      assert.equal(resultText(result), `Upstream py failed: MCP error -32000: ${quoted}`);
      assert.equal(event.errorSummary, `Upstream py failed: MCP error -32000: ${quoted}`);
      await sidecar.waitForLine((line) => line === `[upstream py] ${quoted}`);
    });

    test('a secret written encoded stays out of every reading of the record, the log and the client text', async () => {
      // The card ends at the 500th character of the summary, glued to the
      // 501st: whole, the text reads clean; cut to what the record keeps, the
      // card is masked and the text written decoded. With the secret
      // replaced, the text is 10 characters shorter: at 510, it is the text
      // with the secret replaced whose card ends at the 500th.
      for (const width of [500, 510]) {
        const { event } = await connected.call({ name: 'py__query', arguments: { name: 'SERVICE_TOKEN', width, glue: 'x', place: 'error-text' } });
        assert.match(event.errorSummary, /^e+ token=\[REDACTED\]&card=/, `${width}`);
      }
      // Raised under the mask policy: the client's text is masked, and written decoded.
      const raised = await connected.call({ name: 'pymask__query', arguments: { name: 'SERVICE_TOKEN', width: 60, place: 'raise' } });
      clientTexts.push(resultText(raised.result));
      assert.equal(raised.result.isError, true);
      assert.match(resultText(raised.result), /^Upstream pymask failed: .* token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
      assert.match(raised.event.errorSummary, / token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
      await sidecar.waitForLine((line) => line.startsWith('[upstream pymask]'));
      assert.ok(sidecar.lines.some((line) => line.startsWith('[upstream py] ') && line.includes('token=[REDACTED]')));
    });

    test('no secret stands in any reading of standard error or of the client texts', () => {
      const texts = [...sidecar.lines, ...sidecar.auditEvents().map((event) => JSON.stringify(event)), ...clientTexts];
      assert.deepEqual(holdingSecrets(texts), []);
    });
  });
}

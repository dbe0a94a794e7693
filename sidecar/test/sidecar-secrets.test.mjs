// A connection's secrets kept out of what the sidecar writes (the client's
// error texts, from a failed call or an upstream's own error result, the
// audit record, its log lines) in every reading of it, the secret written as
// it is or encoded, under every response policy; and the settings of its
// environment, which are no secrets, kept as written there, as are the words
// that hold a short secret and results that are no errors. A real Python
// upstream started with the connection's environment, real SDK clients, in
// stdio and HTTP mode.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connectedSidecar, emptyProjection, FIXTURES_DIR, pythonEncoded, views } from './support.mjs';

const PYTHON_UPSTREAM = join(FIXTURES_DIR, 'python_upstream.py');
const SECRET = 's3cr3t/tok+en=';
const SETTINGS = { PYTHONUNBUFFERED: '1', DEBUG: 'true', LOG_LEVEL: 'info', NODE_ENV: 'production', PORT: '8080', TZ: 'Asia/Tokyo', DATA_DIR: '/srv/data' };
// Secrets by their names, by their look, and one the upstream writes encoded too.
const CREDENTIALS = { API_TOKEN: 'hunter2', UPSTREAM_REF: 'ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R', SERVICE_TOKEN: SECRET };
// Credentials under the names real configurations give them, and values that
// hold one; settings whose names name a measure of a credential; and words
// and numbers that hold a short secret (PARTITION_KEY's "id", API_KEY_2's
// "4821", "devpass", "letmein"), which are kept.
const NAMED_CREDENTIALS = {
  DB_PASSWORD_PROD: 'Summer2024!',
  POSTGRES_PASSWORD_DEV: 'devpass',
  ADMIN_PASS_2: 'letmein',
  OPENAI_KEY_PROD: 'sk-abc123def456',
  LDAP_BIND_PW: 'b1nd pw"\\x',
  DBPASS: 'Tr0ub4dor&3',
  API_KEY_2: '4821',
  BOT_TOKEN_2: '123456:ABC-def_ghi',
  PARTITION_KEY: 'id',
  ConnectionStrings__Default: 'Server=db.internal;Database=crm;User Id=sa;Password=Secret!;',
  DSN: 'DSN=crm;UID=sa;PWD=Secret!',
};
const MEASURES = { TOKEN_LIMIT: '4096', PASSWORD_MIN_LENGTH: '12' };
const WORDS = 'invalid identity user_id 148210 devpassword letmeinto';
const ENVIRONMENT = { ...SETTINGS, ...MEASURES, ...CREDENTIALS, ...NAMED_CREDENTIALS };
const isSecret = (name) => name in CREDENTIALS || name in NAMED_CREDENTIALS;
// Each secret, and the one as it stands in the upstream's query string.
const SECRETS = [
  ...Object.values(CREDENTIALS),
  ...Object.values(NAMED_CREDENTIALS),
  'Secret!',
  pythonEncoded([['urlencode', SECRET]])[0].slice('token='.length),
];
// The variables the upstream quotes, a few at a time (each text within what
// the audit record keeps of a summary).
const QUOTED = [...Object.keys(MEASURES), ...Object.keys(NAMED_CREDENTIALS), ...Object.keys(SETTINGS)];
const GROUPS = Array.from({ length: Math.ceil(QUOTED.length / 5) }, (_, k) => QUOTED.slice(5 * k, 5 * k + 5));
// What each writer of the upstream writes for the variables `names`, with
// each secret replaced: Python's urlencode and json.dumps write these
// settings as encodeURIComponent and JSON.stringify do.
const shown = (name) => (isSecret(name) ? '[REDACTED]' : ENVIRONMENT[name]);
// Where the upstream puts the text, and the error text the client gets: an
// error of the call, or an error result of its own.
const ERROR_PLACES = {
  raise: (key, quoted) => `Upstream ${key} failed: MCP error -32000: ${quoted}`,
  'error-text': (key, quoted) => quoted,
};
const WRITTEN = {
  pairs: (names) => names.map((name) => `${name}=${shown(name)}`).join(' '),
  urlencode: (names) => names.map((name) => `${name}=${isSecret(name) ? '[REDACTED]' : encodeURIComponent(ENVIRONMENT[name])}`).join('&'),
  'urlencode-form': (names) => WRITTEN.urlencode(names),
  json: (names) => `{${names.map((name) => `"${name}": ${isSecret(name) ? '"[REDACTED]"' : JSON.stringify(ENVIRONMENT[name])}`).join(', ')}}`,
};
const OFF = { request: 'off', response: 'off', toon: false };
const MASK = { request: 'off', response: 'mask', toon: false };
// A connection for each response policy.
const POLICIES = { py: OFF, pymask: MASK, pyblock: { ...OFF, response: 'block' }, pydetect: { ...OFF, response: 'detect-only' } };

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
// Whether `secret` stands in `view`: a short one, or one of word characters
// only, where no letter, digit or "_" adjoins it.
const WORD = '[\\p{L}\\p{M}\\p{N}_]';
const standsIn = (view, secret) =>
  secret.length < 8 || new RegExp(`^${WORD}+$`, 'u').test(secret)
    ? new RegExp(`(?<!${WORD})${secret.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?!${WORD})`, 'u').test(view)
    : view.includes(secret);
// The texts of `texts` in whose views (decoded, JSON read again) a secret stands.
const holdingSecrets = (texts) => texts.filter((text) => views(text).some((view) => SECRETS.some((s) => standsIn(view, s))));

for (const mode of ['stdio', 'http']) {
  describe(`secrets of a connection's environment in ${mode} mode`, () => {
    let connected;
    let sidecar;
    const clientTexts = [];

    before(async () => {
      const runtime = { ...emptyProjection(), configs: Object.keys(POLICIES).map(pythonConfig), policies: POLICIES };
      connected = await connectedSidecar(mode, runtime, { clientName: 'secrets-client' });
      sidecar = connected.sidecar;
    });

    after(async () => {
      await connected?.close();
    });

    test('settings quoted in an error are kept as written, credentials replaced', async () => {
      const names = [...Object.keys(SETTINGS), ...Object.keys(CREDENTIALS)];
      const quoted = `order 2024-0115 failed: ${names.map((name) => `${name}=${SETTINGS[name] ?? '[REDACTED]'}`).join(' ')}`;
      const { result, event } = await connected.call({ name: 'py__environment', arguments: { names, place: 'raise' } });
      clientTexts.push(resultText(result));
      assert.equal(resultText(result), `Upstream py failed: MCP error -32000: ${quoted}`);
      assert.equal(event.errorSummary, `Upstream py failed: MCP error -32000: ${quoted}`);
      await sidecar.waitForLine((line) => line === `[upstream py] ${quoted}`);
    });

    test('credentials under any name, and in values that hold them, replaced in every writing; settings and words kept', async () => {
      const faults = [];
      for (const [writer, written] of Object.entries(WRITTEN)) {
        for (const names of GROUPS) {
          const quoted = `order 2024-0115 failed: ${WORDS} ${written(names)}`;
          for (const [place, errorText] of Object.entries(ERROR_PLACES)) {
            for (const key of Object.keys(POLICIES)) {
              const { result, event } = await connected.call({ name: `${key}__environment`, arguments: { names, writer, words: WORDS, place } });
              clientTexts.push(resultText(result));
              const expected = errorText(key, quoted);
              const what = `${key} ${writer} ${place}`;
              if (result.isError !== true) faults.push(`${what}: no error`);
              if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
              if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
              const logged = `[upstream ${key}] ${quoted}`;
              const line = await sidecar
                .waitForLine((l) => l === logged)
                .catch(() => sidecar.lines.findLast((l) => l.startsWith(`[upstream ${key}] order`)));
              if (line !== logged) faults.push(`${what} log: ${line}`);
            }
          }
        }
      }
      assert.deepEqual(faults, []);
    });

    test('a result that is no error is as the policy leaves it, its values as written', async () => {
      const names = Object.keys(NAMED_CREDENTIALS).slice(0, 5);
      const raw = `order 2024-0115 failed: ${names.map((name) => `${name}=${ENVIRONMENT[name]}`).join(' ')}`;
      for (const key of Object.keys(POLICIES)) {
        const { result, event } = await connected.call({ name: `${key}__environment`, arguments: { names, place: 'result' } });
        assert.notEqual(result.isError, true);
        assert.equal(resultText(result), raw, key);
        assert.equal(event.errorSummary, undefined);
      }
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

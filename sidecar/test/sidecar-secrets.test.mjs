// A connection's secrets kept out of what the sidecar writes (the client's
// error texts, from a failed call or an upstream's own error result, the
// audit record, its log lines) in every reading of it, the secret written as
// it is or encoded, under every response policy; and the settings of its
// environment, which are no secrets, kept as written there, as are the words
// that hold a short secret and results that are no errors. A real Python
// upstream started with the connection's environment, real SDK clients, in
// stdio and HTTP mode. Each call's upstream writes a marker line after its
// own: a test waits for the marker, then reads the lines before it, so a
// line that never comes fails the case at once. (The marker is made of
// letters no value of the environment holds, so that a rule that replaces
// too much leaves it as written too.)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connectedSidecar, emptyProjection, FIXTURES_DIR, HANG_MS, notOnlyValuesReplaced, pythonEncoded, views } from './support.mjs';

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
  PASSCODE: 'Kw9-pass',
  PASSWORD1: 'zx81-spectrum',
  APIKEY2: 'c0ffee-beans',
  ConnectionStrings__Default: 'Server=db.internal;Database=crm;User Id=sa;Password=Secret!;',
  DSN: 'DSN=crm;UID=sa;PWD=Secret!',
};
const MEASURES = { TOKEN_LIMIT: '4096', PASSWORD_MIN_LENGTH: '12' };
const WORDS = 'invalid identity user_id 148210 devpassword letmeinto';

// Settings common in MCP servers' environments, whose values stand in
// ordinary texts (a query's "*", a URL's "=", a JSON text's ":0", a log
// line's numbers, a database's name, a content type): no secrets.
const COMMON_SETTINGS = {
  DEBUG_NAMES: '*',
  AUTHORIZATION: 'Basic dXNlcjpwYXNzd29yZDEyMw==',
  DISPLAY: ':0',
  SALT_ROUNDS: '10',
  AUTH_RETRIES: '3',
  KEY_ROTATION_DAYS: '90',
  JWT_LEEWAY: '30',
  PIN_ATTEMPTS: '5',
  API_KEY_VERSION: '2',
  MONGODB_URI: 'mongodb://app:Mongo-pw1@db/app?authSource=admin&authMechanism=SCRAM-SHA-256',
  LOG_FORMAT: 'json',
  OUTPUT: 'text',
  DB_HOST: 'localhost',
  DB_NAME: 'crm',
  DB_USER: 'postgres',
  AWS_PROFILE: 'default',
  AWS_REGION: 'us-east-1',
  OPENAI_MODEL: 'gpt-4o-mini',
  OPENAI_API_VERSION: '2024-02-15-preview',
  PYTHONIOENCODING: 'utf-8',
  MCP_TRANSPORT: 'stdio',
  LANG: 'en_US.UTF-8',
  NODE_OPTIONS: '--max-old-space-size=4096',
  NO_PROXY: 'localhost,127.0.0.1',
  GOOGLE_APPLICATION_CREDENTIALS: '/srv/app/key.json',
  OLLAMA_HOST: '127.0.0.1:11434',
  RUST_LOG: 'info,hyper=warn',
};
// Error texts an upstream writes, holding those values as ordinary words.
const ORDINARY_TEXTS = [
  'query SELECT * FROM users WHERE note = "**bold**" failed',
  'GET /search?q=a&page=2 answered {"count":0,"x":10}',
  '2024-10-05 12:03:10 retry 3 of 10 on host db-2, attempt 5 of 90, client v1.10.3',
  'not authorized on admin, see /srv/app/admin/config.yml (SCRAM-SHA-256)',
  'expected application/json; charset=utf-8, got text',
  'using default profile in us-east-1 for crm as postgres on localhost',
  'model gpt-4o-mini, api 2024-02-15-preview, transport stdio, lang en_US.UTF-8',
];
const ORDINARY_STRUCTURED = { type: 'json', format: 'text', profile: 'default', region: 'us-east-1', retries: 3, display: ':0' };

// Credentials a program reads out of a value and quotes on their own: the
// password of a libpq string, of a flag, of curl's "-u", of a JSON value, of
// a JAAS line and of a URL; a service account's private key and its id; a
// private key printed as it is (its lines each a log line).
const KEY_BODY = ['MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7', 'q3Zr9fLmW2xVbN8kPd5TgH1yJc4sRuE6oAiXw0MzKvBn7QeUtYlF'];
const PRIVATE_KEY = `-----BEGIN PRIVATE KEY-----\n${KEY_BODY.join('\n')}\n-----END PRIVATE KEY-----\n`;
const KEY_ID = '0123456789abcdef0123456789abcdef01234567';
const HELD = {
  PG_DSN: 'host=db user=app password=pg-Secret!9 sslmode=require',
  SERVER_ARGS: '--user=bob --password=flag-Secret!9 --port=8080',
  CURL_OPTS: '-s -u alice:curl-Secret!9 -H Accept:json',
  DB_JSON: '{"user": "app", "password": "json-Secret!9", "port": 5432}',
  JAAS_CONFIG: 'org.example.PlainLoginModule required username="alice" password="jaas-Secret!9";',
  CACHE_URL: 'redis://:url-Secret!9@cache:6379/0',
  GCP_SA: JSON.stringify({ type: 'service_account', project_id: 'crm-prod', private_key_id: KEY_ID, private_key: PRIVATE_KEY, client_id: '1048392018' }),
  SIGNING_KEY: PRIVATE_KEY,
};
const HELD_PARTS = [
  ['PG_DSN', 'libpq', 'pg-Secret!9'],
  ['SERVER_ARGS', 'flag', 'flag-Secret!9'],
  ['CURL_OPTS', 'curl', 'curl-Secret!9'],
  ['DB_JSON', 'json', 'json-Secret!9'],
  ['JAAS_CONFIG', 'jaas', 'jaas-Secret!9'],
  ['CACHE_URL', 'url', 'url-Secret!9'],
  ['GCP_SA', 'private_key', PRIVATE_KEY],
  ['GCP_SA', 'private_key_id', KEY_ID],
  ['SIGNING_KEY', 'value', PRIVATE_KEY],
];
const CREDENTIAL_WRITERS = ['str', 'repr', 'json', 'quote'];

const ENVIRONMENT = { ...SETTINGS, ...MEASURES, ...CREDENTIALS, ...NAMED_CREDENTIALS, ...COMMON_SETTINGS, ...HELD };
const isSecret = (name) => name in CREDENTIALS || name in NAMED_CREDENTIALS;
// Each secret, and the one as it stands in the upstream's query string.
const SECRETS = [
  ...Object.values(CREDENTIALS),
  ...Object.values(NAMED_CREDENTIALS),
  'Secret!',
  'Mongo-pw1',
  'dXNlcjpwYXNzd29yZDEyMw==',
  ...HELD_PARTS.map(([, , secret]) => secret.trim()),
  ...KEY_BODY,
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

// The texts the credential tool writes for each of `calls`, with the connection's environment.
const credentialTexts = (calls) =>
  JSON.parse(execFileSync('python3', [PYTHON_UPSTREAM, '--credentials'], { input: JSON.stringify(calls), encoding: 'utf8', env: { ...process.env, ...ENVIRONMENT }, timeout: HANG_MS }));

for (const mode of ['stdio', 'http']) {
  describe(`secrets of a connection's environment in ${mode} mode`, () => {
    let connected;
    let sidecar;
    const clientTexts = [];
    let calls = 0;

    before(async () => {
      const runtime = { ...emptyProjection(), configs: Object.keys(POLICIES).map(pythonConfig), policies: POLICIES };
      connected = await connectedSidecar(mode, runtime, { clientName: 'secrets-client' });
      sidecar = connected.sidecar;
    });

    after(async () => {
      await connected?.close();
    });

    // Calls `tool` of the connection `key` with a marker the upstream writes
    // after its text; the client's result, the audit event, and the log lines
    // of the upstream's text (those between the call and its marker).
    const failedCall = async (key, tool, args) => {
      const marker = `end of call zq${[...(++calls).toString(10)].map((digit) => 'abcdefghij'[digit]).join('')}`;
      const { result, event } = await connected.call({ name: `${key}__${tool}`, arguments: { ...args, marker } });
      clientTexts.push(resultText(result));
      const prefix = `[upstream ${key}] `;
      const end = await sidecar.waitForLine((line) => line === `${prefix}${marker}`);
      const at = sidecar.lines.lastIndexOf(end);
      const previous = sidecar.lines.findLastIndex((line, k) => k < at && line.startsWith(`${prefix}end of call `));
      const logged = sidecar.lines.slice(previous + 1, at).filter((line) => line.startsWith(prefix));
      return { result, event, logged };
    };

    test('settings quoted in an error are kept as written, credentials replaced', async () => {
      const names = [...Object.keys(SETTINGS), ...Object.keys(CREDENTIALS)];
      const quoted = `order 2024-0115 failed: ${names.map((name) => `${name}=${SETTINGS[name] ?? '[REDACTED]'}`).join(' ')}`;
      const { result, event, logged } = await failedCall('py', 'environment', { names, place: 'raise' });
      assert.equal(resultText(result), `Upstream py failed: MCP error -32000: ${quoted}`);
      assert.equal(event.errorSummary, `Upstream py failed: MCP error -32000: ${quoted}`);
      assert.deepEqual(logged, [`[upstream py] ${quoted}`]);
    });

    test('settings common in MCP servers stand in error texts, structured content, the record and the log as written', async () => {
      const faults = [];
      for (const key of ['py', 'pymask']) {
        for (const place of Object.keys(ERROR_PLACES)) {
          for (const text of ORDINARY_TEXTS) {
            const { result, event, logged } = await failedCall(key, 'fail', { text, structured: ORDINARY_STRUCTURED, place });
            const expected = ERROR_PLACES[place](key, text);
            const what = `${key} ${place} ${JSON.stringify(text)}`;
            if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
            if (place === 'error-text' && JSON.stringify(result.structuredContent) !== JSON.stringify(ORDINARY_STRUCTURED)) {
              faults.push(`${what} structured: ${JSON.stringify(result.structuredContent)}`);
            }
            if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
            if (JSON.stringify(logged) !== JSON.stringify([`[upstream ${key}] ${text}`])) faults.push(`${what} log: ${JSON.stringify(logged)}`);
          }
        }
      }
      assert.deepEqual(faults, []);
    });

    test('credentials under any name, and in values that hold them, replaced in every writing; settings and words kept', async () => {
      const faults = [];
      for (const [writer, written] of Object.entries(WRITTEN)) {
        for (const names of GROUPS) {
          const quoted = `order 2024-0115 failed: ${WORDS} ${written(names)}`;
          for (const [place, errorText] of Object.entries(ERROR_PLACES)) {
            for (const key of Object.keys(POLICIES)) {
              const { result, event, logged } = await failedCall(key, 'environment', { names, writer, words: WORDS, place });
              const expected = errorText(key, quoted);
              const what = `${key} ${writer} ${place}`;
              if (result.isError !== true) faults.push(`${what}: no error`);
              if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
              if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
              if (JSON.stringify(logged) !== JSON.stringify([`[upstream ${key}] ${quoted}`])) faults.push(`${what} log: ${JSON.stringify(logged)}`);
            }
          }
        }
      }
      assert.deepEqual(faults, []);
    });

    test('a credential a program reads out of a value is replaced wherever it quotes it, only its characters', async () => {
      const cases = HELD_PARTS.flatMap(([name, part]) => CREDENTIAL_WRITERS.map((writer) => ({ name, part, writer })));
      const originals = credentialTexts(cases);
      const faults = [];
      for (const [k, args] of cases.entries()) {
        for (const key of ['py', 'pymask']) {
          for (const [place, errorText] of Object.entries(ERROR_PLACES)) {
            const { result, event, logged } = await failedCall(key, 'credential', { ...args, place });
            const what = `${key} ${args.name} ${args.part} ${args.writer} ${place}`;
            const original = errorText(key, originals[k]);
            const texts = { client: resultText(result), audit: event.errorSummary };
            for (const [where, text] of Object.entries(texts)) {
              if (holdingSecrets([text]).length > 0) faults.push(`${what} ${where} holds a secret: ${text}`);
              // (The record and the log read a line break as a space.)
              const written = where === 'client' ? original : original.replace(/\r?\n|\r/g, ' ');
              const fault = notOnlyValuesReplaced(written, text);
              if (fault !== null) faults.push(`${what} ${where}: ${fault}`);
            }
            // The upstream's text as its lines, each a log line of its own.
            const lines = originals[k].split('\n').map((line) => `[upstream ${key}] ${line}`);
            if (logged.length !== lines.length) faults.push(`${what} log: ${JSON.stringify(logged)}`);
            else {
              if (holdingSecrets(logged).length > 0) faults.push(`${what} log holds a secret: ${JSON.stringify(logged)}`);
              for (const [j, line] of lines.entries()) {
                const fault = notOnlyValuesReplaced(line, logged[j]);
                if (fault !== null) faults.push(`${what} log line ${j}: ${fault}`);
              }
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
        const { event } = await failedCall('py', 'query', { name: 'SERVICE_TOKEN', width, glue: 'x', place: 'error-text' });
        assert.match(event.errorSummary, /^e+ token=\[REDACTED\]&card=/, `${width}`);
      }
      // Raised under the mask policy: the client's text is masked, and written decoded.
      const raised = await failedCall('pymask', 'query', { name: 'SERVICE_TOKEN', width: 60, place: 'raise' });
      assert.equal(raised.result.isError, true);
      assert.match(resultText(raised.result), /^Upstream pymask failed: .* token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
      assert.match(raised.event.errorSummary, / token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
      assert.equal(raised.logged.length, 1);
      assert.match(raised.logged[0], / token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
    });

    test('no secret stands in any reading of standard error or of the client texts', () => {
      const texts = [...sidecar.lines, ...sidecar.auditEvents().map((event) => JSON.stringify(event)), ...clientTexts];
      assert.deepEqual(holdingSecrets(texts), []);
    });
  });
}

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { answerLine, LineSplitter, parseFrame, projectionSecrets, topLevelNumberText } from '../lib/frames.mjs';
import { Diagnostics } from '../lib/diagnostics.mjs';
import { environmentSecrets } from '../lib/secret-rule.mjs';

const EMPTY = { configs: [], tools: [], toolEmbeddings: {}, dynamicSearch: false, policies: {} };

test('the generation is kept as text, beyond the exact range of a JavaScript number', () => {
  for (const g of ['0', '1', '9007199254740993', '18446744073709551615']) {
    const frame = parseFrame(`{"generation":${g},"runtime":${JSON.stringify(EMPTY)}}`);
    assert.equal(frame.generation, g);
    assert.equal(answerLine(true, frame.generation), `@@HALVIX_RUNTIME@@applied:${g}`);
  }
  // Member order does not matter, nor do nested "generation" members.
  const text = `{"runtime":{"configs":[],"x":{"generation":5}},"generation":9007199254740993}`;
  assert.equal(topLevelNumberText(text, 'generation'), '9007199254740993');
});

test('frames without a usable generation are not answered', () => {
  for (const line of ['not json', '[1]', '{"runtime":{}}', '{"generation":-1,"runtime":{}}',
    '{"generation":1.5,"runtime":{}}', '{"generation":"1","runtime":{}}',
    '{"generation":18446744073709551616,"runtime":{}}']) {
    assert.throws(() => parseFrame(line), (e) => e.generation === null, line);
  }
});

test('a projection of the wrong shape is refused with its generation', () => {
  const http = { name: 'docs', transportType: 'STREAMABLE_HTTP', url: 'https://x.example/mcp', headers: {}, sensitiveValues: [] };
  const cases = [
    ['runtime missing', undefined],
    ['runtime an array', []],
    ['configs not an array', { ...EMPTY, configs: {} }],
    ['tools missing', { ...EMPTY, tools: undefined }],
    ['dynamicSearch a string', { ...EMPTY, dynamicSearch: 'true' }],
    ['policies null', { ...EMPTY, policies: null }],
    ['toolEmbeddings an array', { ...EMPTY, toolEmbeddings: [] }],
    ['transport lower case', { ...EMPTY, configs: [{ ...http, transportType: 'stdio' }] }],
    ['url not a URL', { ...EMPTY, configs: [{ ...http, url: 'nope' }] }],
    ['url of another scheme', { ...EMPTY, configs: [{ ...http, url: 'file:///etc/passwd' }] }],
    ['config without a name', { ...EMPTY, configs: [{ ...http, name: '' }] }],
    ['allowedTools with a number', { ...EMPTY, configs: [{ ...http, allowedTools: [1] }] }],
    ['stdio without command', { ...EMPTY, configs: [{ name: 'x', transportType: 'STDIO', args: [], env: {} }] }],
    ['stdio args not texts', { ...EMPTY, configs: [{ name: 'x', transportType: 'STDIO', command: 'node', args: [1] }] }],
    ['tool without a name', { ...EMPTY, tools: [{ description: 'd' }] }],
    ['toolSearch incomplete', { ...EMPTY, toolSearch: { bearerToken: 't', endpoint: 'https://e' } }],
  ];
  for (const [name, runtime] of cases) {
    const line = JSON.stringify({ generation: 7, runtime });
    assert.throws(() => parseFrame(line), (e) => e.generation === '7', name);
  }
  const ok = parseFrame(JSON.stringify({ generation: 1, runtime: { ...EMPTY, configs: [{ ...http, headers: { 'X-Key': 'k', Count: 3 } }] } }));
  assert.deepEqual(ok.runtime.configs[0].headers, { 'X-Key': 'k' }, 'header values that are not text are left out');
});

test('lines are cut from raw bytes, across chunks and multi-byte characters', () => {
  const splitter = new LineSplitter();
  const bytes = Buffer.from('first ü line\r\nsecond\nthird', 'utf8');
  const lines = [];
  for (let i = 0; i < bytes.length; i += 1) lines.push(...splitter.push(bytes.subarray(i, i + 1)));
  assert.deepEqual(lines.map((l) => l.toString('utf8')), ['first ü line', 'second']);
  assert.equal(splitter.rest().toString('utf8'), 'third');
});

test('diagnostics replace every secret and never start with a marker prefix', () => {
  const written = [];
  const diagnostics = new Diagnostics({ write: (t) => written.push(t) });
  const projection = parseFrame(JSON.stringify({
    generation: 1,
    runtime: {
      ...EMPTY,
      configs: [
        { name: 'a', transportType: 'SSE', url: 'https://a.example', headers: { Authorization: 'Bearer tok-1' }, sensitiveValues: ['tok-1', 'refresh-2'] },
        { name: 'b', transportType: 'STDIO', command: 'x', args: [], env: { KEY: 'env-secret' }, sensitiveValues: [] },
      ],
      toolSearch: { bearerToken: 'search-token', endpoint: 'https://e.example', model: 'm' },
    },
  })).runtime;
  diagnostics.addSecrets(projectionSecrets(projection));
  diagnostics.warn('tok-1 refresh-2 env-secret search-token Bearer tok-1\nnext line');
  diagnostics.line('@@HALVIX_AUDIT@@forged');
  assert.deepEqual(written, [
    '[WARN] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] next line\n',
    ' @@HALVIX_AUDIT@@forged\n',
  ]);
});

// The table of a connection's environment: variable, value, and what of it
// is a secret: false (nothing: a setting, kept as written), true (the value)
// or the credentials the value holds (the value and those).
const ENVIRONMENT = [
  // Settings by their form: kept as written.
  ['PYTHONUNBUFFERED', '1', false],
  ['DEBUG', 'true', false],
  ['LOG_LEVEL', 'info', false],
  ['NODE_ENV', 'production', false],
  ['APP_ENV', 'staging', false],
  ['PORT', '8080', false],
  ['TIMEOUT', '30s', false],
  ['TZ', 'Asia/Tokyo', false],
  ['TZ_ALT', 'America/Argentina/Buenos_Aires', false],
  ['DATA_DIR', '/srv/data', false],
  ['WORK_DIR', 'C:\\srv\\app', false],
  ['REPO_URL', 'https://example.com/org/repo', false],
  ['HTTP_PROXY', 'http://proxy.internal:3128', false],
  ['COMPASS_URL', 'https://compass.example/api?page=2', false],
  ['BYPASS_CACHE', 'on', false],
  // Names of a measure or a switch of a credential: settings by their form too.
  ['MAX_TOKENS', '1024', false],
  ['TOKEN_LIMIT', '4096', false],
  ['PASSWORD_MIN_LENGTH', '12', false],
  ['AUTH_ENABLED', 'true', false],
  ['SESSION_TOKEN_TTL', '3600', false],
  ['KEY_PREFIX', 'app', true],
  // Named a credential anywhere in the name: a secret whatever the form, a switch aside.
  ['API_TOKEN', 'hunter2', true],
  ['API_KEY', 'hunter2', true],
  ['API_KEY_2', '4821', true],
  ['GITHUB_TOKEN', 'x', true],
  ['BOT_TOKEN_2', '123456:ABC-def', true],
  ['DB_PASS', 'hunter2', true],
  ['DB_PASSWORD', 'hunter2', true],
  ['DB_PASSWORD_PROD', 'Summer2024!', true],
  ['POSTGRES_PASSWORD_DEV', 'devpass', true],
  ['ADMIN_PASS_2', 'letmein', true],
  ['OPENAI_KEY_PROD', 'sk-abc123def456', true],
  ['LDAP_BIND_PW', 'b1ndpw', true],
  ['DBPASS', 'hunter2', true],
  ['PGPASS', '5432', true],
  ['PGPASSWORD', 'hunter2', true],
  ['MYSQL_PWD', 'hunter2', true],
  ['PWD', '/srv/app', true],
  ['PW', 'development', true],
  ['PASS', '12', true],
  ['CLIENT_SECRET', 'hunter2', true],
  ['JWT_SECRET_DEV', 'development', true],
  ['AUTHORIZATION', 'Basic dXNlcjpwdw==', true],
  ['AUTH_TOKEN', '4821', true],
  ['AUTH_TOKEN_2', 'false', false],
  ['PARTITION_KEY', 'id', true],
  ['CREDENTIALS_FILE', '/srv/creds.json', true],
  ['GOOGLE_APPLICATION_CREDENTIALS', '/srv/sa.json', true],
  ['apiKey', 'hunter2', true],
  ['APIKey', 'hunter2', true],
  ['smtp-password', 'hunter2', true],
  // Holding a credential, whatever the name: the value and each credential in it.
  ['ConnectionStrings__Default', 'Server=db.internal;Database=crm;User Id=sa;Password=Secret!;', ['Secret!']],
  ['DSN', 'DSN=crm;UID=sa;PWD=Secret!', ['Secret!']],
  ['DB', "Host=db;Password='my pass';Port=5432", ["'my pass'", 'my pass']],
  ['DATABASE_URL', 'postgres://app:pw@db/app', ['pw']],
  ['REPO', 'https://ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R@github.com/org/repo', ['ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R']],
  ['CALLBACK_URL', 'https://hooks.example/cb?id=7&access_token=abc123', ['abc123']],
  ['STORAGE_URL', 'https://acct.blob.example/c?sv=2024&sig=abc%2Bdef', ['abc%2Bdef']],
  // Neither named a credential nor of a setting's form: a secret.
  ['WEBHOOK_URL', 'https://hooks.slack.example/services/T0123ABCD/B0123ABCD/a1b2c3d4e5f6g7h8i9j0k1l2', true],
  ['UPSTREAM_REF', 'ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R', true],
  ['OPENAI', 'sk-proj-4f9a8b7c6d5e', true],
  ['SESSION_REF', 'tok_9f8e7d6c5b4a3210', true],
  ['DB_USER', 'hunter2', true],
  ['DB_NAME', 'crm', true],
  ['LOG_FORMAT', 'json', true],
];
// The secrets of a row: none, the value, or the value and what it holds.
const rowSecrets = ([, value, secret]) => (secret === false ? [] : secret === true ? [value] : [value, ...secret]);

test('an environment value is a secret unless its form shows a setting and its name names no credential', () => {
  const wrong = ENVIRONMENT.filter((row) => JSON.stringify(environmentSecrets(row[0], row[1])) !== JSON.stringify(rowSecrets(row)));
  assert.deepEqual(wrong, []);
});

test('the secrets of a projection: its environment values judged by their names and forms, the rest whole', () => {
  const env = Object.fromEntries(ENVIRONMENT.map(([name, value]) => [name, value]));
  // The same value under a setting's name and a credential's: a secret.
  env.ADMIN_PASSWORD = '8080';
  const runtime = {
    ...EMPTY,
    configs: [
      // As the application gives them: every value of the environment is sensitive, and one more.
      { name: 'py', transportType: 'STDIO', command: 'python3', args: [], env, sensitiveValues: [...Object.values(env), 'extra-1'] },
      { name: 'web', transportType: 'STREAMABLE_HTTP', url: 'https://a.example', headers: { Authorization: 'Bearer tok-1', 'X-Region': 'eu' }, sensitiveValues: ['1'] },
    ],
    toolSearch: { bearerToken: 'search-token', endpoint: 'https://e.example', model: 'm' },
  };
  const secrets = new Set(projectionSecrets(parseFrame(JSON.stringify({ generation: 1, runtime })).runtime));
  const expected = [
    ...ENVIRONMENT.flatMap(rowSecrets),
    '8080',
    'extra-1',
    '1',
    'Bearer tok-1',
    'tok-1',
    'eu',
    'search-token',
  ];
  assert.deepEqual([...secrets].sort(), [...new Set(expected)].sort());
});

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

test("a connection's secrets are replaced in its own lines and the gateway's, the tool search token in every line", () => {
  const written = [];
  const diagnostics = new Diagnostics({ write: (t) => written.push(t) });
  const projection = (configs) => parseFrame(JSON.stringify({
    generation: 1,
    runtime: { ...EMPTY, configs, toolSearch: { bearerToken: 'search-token', endpoint: 'https://e.example', model: 'm' } },
  })).runtime;
  const a = { name: 'a', transportType: 'SSE', url: 'https://a.example', headers: { Authorization: 'Bearer tok-1' }, sensitiveValues: ['tok-1', 'refresh-2'] };
  const b = { name: 'b', transportType: 'STDIO', command: 'x', args: [], env: { KEY: 'env-secret' }, sensitiveValues: [] };
  diagnostics.addProjectionSecrets(projectionSecrets(projection([a, b])));
  const text = 'tok-1 refresh-2 env-secret search-token Bearer tok-1\nnext line';
  const lines = () => {
    written.length = 0;
    diagnostics.warn(text);
    diagnostics.scoped('a').warn(text);
    diagnostics.scoped('b').warn(text);
    diagnostics.scoped('c').warn(text);
    return [...written];
  };
  assert.deepEqual(lines(), [
    '[WARN] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] next line\n',
    '[WARN] [REDACTED] [REDACTED] env-secret [REDACTED] [REDACTED] next line\n',
    '[WARN] tok-1 refresh-2 [REDACTED] [REDACTED] Bearer tok-1 next line\n',
    '[WARN] tok-1 refresh-2 env-secret [REDACTED] Bearer tok-1 next line\n',
  ]);
  // A later projection that gives "a" other credentials adds them to its
  // set: the earlier ones stay replaced, and "b"'s automaton is not rebuilt.
  const matcherOfB = diagnostics.scoped('b').secrets.matcher;
  diagnostics.addProjectionSecrets(projectionSecrets(projection([{ ...a, headers: { Authorization: 'Bearer tok-3' }, sensitiveValues: [] }, b])));
  assert.equal(diagnostics.scoped('b').secrets.matcher, matcherOfB);
  written.length = 0;
  diagnostics.scoped('a').warn('tok-1 refresh-2 tok-3 env-secret');
  diagnostics.scoped('b').warn('tok-1 refresh-2 tok-3 env-secret');
  assert.deepEqual(written, ['[WARN] [REDACTED] [REDACTED] [REDACTED] env-secret\n', '[WARN] tok-1 refresh-2 tok-3 [REDACTED]\n']);
  written.length = 0;
  diagnostics.line('@@HALVIX_AUDIT@@forged');
  diagnostics.scoped('a').line('@@HALVIX_AUDIT@@forged');
  assert.deepEqual(written, [' @@HALVIX_AUDIT@@forged\n', ' @@HALVIX_AUDIT@@forged\n']);
});

// The table of a connection's environment: variable, value, and what of it
// is a secret: false (nothing: a setting, kept as written), true (the value)
// or the credentials the value holds (the value and those).
const PRIVATE_KEY_BODY = ['MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7', 'q3Zr9fLmW2xVbN8kPd5TgH1yJc4sRuE6oAiXw0MzKvBn7QeUtYlF'];
const PRIVATE_KEY = `-----BEGIN PRIVATE KEY-----\n${PRIVATE_KEY_BODY.join('\n')}\n-----END PRIVATE KEY-----\n`;
const KEY_ID = '0123456789abcdef0123456789abcdef01234567';
const SERVICE_ACCOUNT = JSON.stringify({
  type: 'service_account',
  project_id: 'crm-prod',
  private_key_id: KEY_ID,
  private_key: PRIVATE_KEY,
  client_email: 'sync@crm-prod.iam.example',
  client_id: '104839201847561029384',
  token_uri: 'https://oauth2.example/token',
});
export const SETTINGS = [
  // Settings common in MCP servers' environments, whatever their names say.
  ['PYTHONUNBUFFERED', '1'], ['PYTHONIOENCODING', 'utf-8'], ['PYTHONPATH', 'src:lib'], ['DEBUG', '*'], ['DEBUG_MODE', 'true'],
  ['LOG_LEVEL', 'info'], ['LOG_FORMAT', 'json'], ['OUTPUT', 'text'], ['RUST_LOG', 'info,hyper=warn'], ['NODE_ENV', 'production'],
  ['APP_ENV', 'staging'], ['NODE_OPTIONS', '--max-old-space-size=4096'], ['NODE_OPTIONS_2', '--require ./tracing.js --enable-source-maps'],
  ['PORT', '8080'], ['HOST', '0.0.0.0'], ['TIMEOUT', '30s'], ['TZ', 'Asia/Tokyo'], ['TZ_ALT', 'America/Argentina/Buenos_Aires'],
  ['LANG', 'en_US.UTF-8'], ['LC_ALL', 'C.UTF-8'], ['DISPLAY', ':0'], ['TERM', 'xterm-256color'], ['HOME', '/home/app'],
  ['PATH', '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'], ['PWD', '/srv/app'], ['DATA_DIR', '/srv/data'],
  ['WORK_DIR', 'C:\\srv\\app'], ['MCP_TRANSPORT', 'stdio'], ['MCP_SERVER_NAME', 'crm-tools'], ['DB_HOST', 'localhost'],
  ['DB_PORT', '5432'], ['DB_NAME', 'crm'], ['DB_USER', 'postgres'], ['DB', 'app'], ['AWS_PROFILE', 'default'], ['AWS_REGION', 'us-east-1'],
  ['AWS_DEFAULT_REGION', 'eu-west-3'], ['OPENAI_MODEL', 'gpt-4o-mini-2024-07-18'], ['ANTHROPIC_MODEL', 'claude-3-5-sonnet-20241022'],
  ['EMBEDDING_MODEL', 'text-embedding-3-large'], ['OPENAI_API_VERSION', '2024-02-15-preview'], ['OPENAI_BASE_URL', 'https://api.openai.example/v1'],
  ['OLLAMA_HOST', '127.0.0.1:11434'], ['NO_PROXY', 'localhost,127.0.0.1,.internal'], ['HTTP_PROXY', 'http://proxy.internal:3128'],
  ['REPO_URL', 'https://example.com/org/repo'], ['COMPASS_URL', 'https://compass.example/api?page=2'], ['BYPASS_CACHE', 'on'],
  ['GOOGLE_APPLICATION_CREDENTIALS', '/path/key.json'], ['CREDENTIALS_FILE', '/srv/creds.json'], ['SSH_KEY_PATH', '~/.ssh/id_ed25519'],
  ['GOOGLE_CLOUD_PROJECT', 'crm-prod'], ['CLIENT_ID', 'crm-desktop'], ['ITEMS_URL', 'https://api.example.com/v1/items/12345'],
  // Under names of a measure, a switch, a kind or a place of a credential.
  ['SALT_ROUNDS', '10'], ['AUTH_RETRIES', '3'], ['KEY_ROTATION_DAYS', '90'], ['JWT_LEEWAY', '30'], ['PIN_ATTEMPTS', '5'],
  ['API_KEY_VERSION', '2'], ['MAX_TOKENS', '1024'], ['TOKEN_LIMIT', '4096'], ['PASSWORD_MIN_LENGTH', '12'], ['AUTH_ENABLED', 'true'],
  ['SESSION_TOKEN_TTL', '3600'], ['KEY_PREFIX', 'app'], ['AUTH_TYPE', 'oauth2'], ['TOKEN_TYPE', 'bearer'], ['AUTH_MECHANISM', 'SCRAM-SHA-256'],
  ['TOKEN_URL', 'https://login.example/oauth/token'], ['SECRET_NAME', 'crm/prod/db'], ['API_KEY_HEADER', 'X-Api-Key'], ['PARTITION_KEY', 'id'],
  ['AUTH0_DOMAIN', 'crm.eu.auth0.example'], ['COOKIE_DOMAIN', '.example.com'], ['SSH_AUTH_SOCK', '/tmp/ssh-XXXXqk/agent.4021'],
  // A switch, a number of up to three digits or a path under a credential's name.
  ['AUTH_TOKEN_2', 'false'], ['PASS', '12'], ['PASSWORD_FILE', '/run/secrets/db'], ['PRIVATE_KEY', './keys/app.pem'],
];
const ENVIRONMENT = [
  ...SETTINGS.map(([name, value]) => [name, value, false]),
  // Named a credential: the credential word is what the name holds.
  ['API_TOKEN', 'hunter2', true],
  ['API_KEY', 'hunter2', true],
  ['API_KEY_2', '4821', true],
  ['GITHUB_TOKEN', 'x', true],
  ['BOT_TOKEN_2', '123456:ABC-def', ['ABC-def']],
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
  ['PW', 'development', true],
  ['PASSCODE', '9021', true],
  ['PASSWORD1', 'hunter2', true],
  ['APIKEY2', 'hunter2', true],
  ['USER_PASSWORD', 'hunter2', true],
  ['CLIENT_SECRET', 'hunter2', true],
  ['JWT_SECRET_DEV', 'development', true],
  ['AUTHORIZATION', 'Basic dXNlcjpwdw==', ['dXNlcjpwdw==']],
  ['AUTHORIZATION_2', 'Basic dXNlcjpwYXNzd29yZDEyMw==', ['dXNlcjpwYXNzd29yZDEyMw==']],
  ['AUTH_TOKEN', '4821', true],
  ['apiKey', 'hunter2', true],
  ['APIKey', 'hunter2', true],
  ['smtp-password', 'hunter2', true],
  // By their look, whatever the name.
  ['WEBHOOK_URL', 'https://hooks.slack.example/services/T0123ABCD/B0123ABCD/a1b2c3d4e5f6g7h8i9j0k1l2', true],
  ['UPSTREAM_REF', 'ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R', true],
  ['OPENAI', 'sk-proj-4f9a8b7c6d5e', true],
  ['SESSION_REF', 'tok_9f8e7d6c5b4a3210', true],
  ['ACCESS_KEY_ID', 'AKIAIOSFODNN7EXAMPLE', true],
  ['AWS_SECRET', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', true],
  ['SESSION', 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U', true],
  ['PEM', PRIVATE_KEY, PRIVATE_KEY_BODY],
  ['PEM_ONE_LINE', PRIVATE_KEY.replace(/\n/g, '\\n'), [...PRIVATE_KEY_BODY, PRIVATE_KEY.trim()]],
  // Holding a credential, whatever the name: the value and each credential in it.
  ['ConnectionStrings__Default', 'Server=db.internal;Database=crm;User Id=sa;Password=Secret!;', ['Secret!']],
  ['DSN', 'DSN=crm;UID=sa;PWD=Secret!', ['Secret!']],
  ['DB_CONN', "Host=db;Password='my pass';Port=5432", ["'my pass'", 'my pass']],
  ['AZURE_STORAGE', 'DefaultEndpointsProtocol=https;AccountName=crm;AccountKey=a1B2c3==;EndpointSuffix=core.example', ['a1B2c3==']],
  ['DATABASE_URL', 'postgres://app:pw@db/app', ['pw']],
  ['REDIS_URL', 'redis://:s3cret@cache:6379/0', ['s3cret']],
  ['MONGODB_URI', 'mongodb://app:pw@db/app?authSource=admin&authMechanism=SCRAM-SHA-256', ['pw']],
  ['REPO', 'https://ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R@github.com/org/repo', ['ghp_0a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R']],
  ['CALLBACK_URL', 'https://hooks.example/cb?id=7&access_token=abc123&token_type=bearer&api_key_id=k1', ['abc123']],
  ['STORAGE_URL', 'https://acct.blob.example/c?sv=2024&sig=abc%2Bdef', ['abc%2Bdef', 'abc+def']],
  ['PG_DSN', 'host=db user=app password=s3cret sslmode=require', ['s3cret']],
  ['SERVER_ARGS', '--user=bob --password=hunter22 --port=8080', ['hunter22']],
  ['SERVER_ARGS_2', '--verbose --api-key hunter22 --port 8080', ['hunter22']],
  ['CURL_OPTS', '-s -u alice:wonder1and -H Accept:json', ['wonder1and']],
  ['DB_JSON', '{"user": "app", "password": "hunter22", "port": 5432}', ['hunter22']],
  ['JAAS_CONFIG', 'org.example.PlainLoginModule required username="alice" password="alice-secret";', ['"alice-secret"', 'alice-secret']],
  ['GCP_SA', SERVICE_ACCOUNT, [...PRIVATE_KEY_BODY, PRIVATE_KEY.trimEnd(), KEY_ID]],
];
// The secrets of a row: none, the value, or the value and what it holds.
// (A value with blanks around it is the secret without them.)
const rowSecrets = ([, value, secret]) => (secret === false ? [] : secret === true ? [value.trim() || value] : [value.trim() || value, ...secret]);

const sorted = (texts) => JSON.stringify([...new Set(texts)].sort());

test('an environment value is a secret when its name, its look or a pair inside it says so; a setting otherwise', () => {
  const wrong = ENVIRONMENT.filter((row) => sorted(environmentSecrets(row[0], row[1])) !== sorted(rowSecrets(row)));
  assert.deepEqual(wrong, []);
});

// An HTTP connection's headers: name, value, and whether the value is a
// secret (false: a setting, kept as written; true: the value; else the value
// and the credentials held). An Authorization header's credential after its
// scheme is a secret on its own, whatever the name's letter case.
const HEADERS = [
  ['Authorization', 'Bearer at-4e8b1d7c', ['at-4e8b1d7c']],
  ['X-API-Key', 'k-1', true],
  ['Cookie', 'sid=Zm9vYmFy', true],
  ['Accept', 'application/json', false],
  ['Content-Type', 'application/json', false],
  ['User-Agent', 'acme-mcp/1.2', false],
  ['X-Region', 'eu', false],
  ['X-Tenant', 'acme', false],
];
const OTHER_HEADERS = [
  ['authorization', 'Token tk-9f2c', ['tk-9f2c']],
  ['PROXY-AUTHORIZATION', '  Basic   cHJveHk6cHc=  ', ['cHJveHk6cHc=']],
  // The same value under a setting's name and a credential's: a secret.
  ['X-Tenant', 'beta', true],
  ['X-Auth-Token', 'beta', true],
  // A value that reads as issued under any name: trimmed, as a request sends it.
  ['X-Session', ' Kf83-x9Qm-Lp27-Vw04\r', true],
];

test('the secrets of a projection, by connection: values judged by their variables\' and headers\' names and forms, the rest whole', () => {
  const env = Object.fromEntries(ENVIRONMENT.map(([name, value]) => [name, value]));
  // The same value under a setting's name and a credential's: a secret.
  env.ADMIN_PASSWORD = '8080';
  const headers = (rows) => Object.fromEntries(rows.map(([name, value]) => [name, value]));
  const runtime = {
    ...EMPTY,
    configs: [
      // As the application gives them: every value of the environment or the headers is sensitive, and one more.
      { name: 'py', transportType: 'STDIO', command: 'python3', args: [], env, sensitiveValues: [...Object.values(env), 'extra-1'] },
      { name: 'web', transportType: 'STREAMABLE_HTTP', url: 'https://a.example', headers: headers(HEADERS), sensitiveValues: [...HEADERS.map((row) => row[1]), '1'] },
      { name: 'sse', transportType: 'SSE', url: 'https://b.example', headers: headers(OTHER_HEADERS), sensitiveValues: OTHER_HEADERS.map((row) => row[1]) },
      // A key given twice keeps the secrets of both.
      { name: 'py', transportType: 'STDIO', command: 'python3', args: [], env: { API_TOKEN: 'hunter2' }, sensitiveValues: [] },
    ],
    toolSearch: { bearerToken: 'search-token', endpoint: 'https://e.example', model: 'm' },
  };
  const secrets = projectionSecrets(parseFrame(JSON.stringify({ generation: 1, runtime })).runtime);
  const byKey = Object.fromEntries([...secrets.connections].map(([key, values]) => [key, sorted(values)]));
  assert.deepEqual(byKey, {
    py: sorted([...ENVIRONMENT.flatMap(rowSecrets), '8080', 'extra-1', 'hunter2']),
    web: sorted([...HEADERS.flatMap(rowSecrets), '1']),
    sse: sorted(OTHER_HEADERS.flatMap(rowSecrets)),
  });
  assert.deepEqual(secrets.own, ['search-token']);
  assert.deepEqual(secrets.unjudged, []);
});

test('a value the rule fails to judge is a secret whole, noted by its connection and name, never its value or the message', () => {
  const throwing = (name, value) => {
    if (value.startsWith('boom')) throw new RangeError(`Maximum call stack size exceeded reading ${value}`);
    return environmentSecrets(name, value);
  };
  const runtime = {
    ...EMPTY,
    configs: [
      { name: 'py', transportType: 'STDIO', command: 'python3', args: [], env: { LOG_LEVEL: 'info', BIG: 'boom-env', API_TOKEN: 'hunter2' }, sensitiveValues: ['info', 'boom-env', 'hunter2'] },
      { name: 'web', transportType: 'STREAMABLE_HTTP', url: 'https://a.example', headers: { 'X-Region': 'eu', 'X-Odd': 'boom-header' }, sensitiveValues: [] },
    ],
  };
  const secrets = projectionSecrets(parseFrame(JSON.stringify({ generation: 1, runtime })).runtime, throwing);
  assert.deepEqual(Object.fromEntries(secrets.connections), { py: ['boom-env', 'hunter2'], web: ['boom-header'] });
  assert.deepEqual(secrets.unjudged, [
    { key: 'py', place: 'environment variable', name: 'BIG', error: 'RangeError' },
    { key: 'web', place: 'header', name: 'X-Odd', error: 'RangeError' },
  ]);
  // What is thrown is named only when it reads as a class's name.
  const odd = (name, value) => {
    if (value === 'boom-env') throw Object.assign(new Error('x'), { name: 'boom-env' });
    throw 'boom-header';
  };
  const named = projectionSecrets(parseFrame(JSON.stringify({ generation: 1, runtime })).runtime, odd);
  assert.deepEqual(named.unjudged.map((u) => u.error), ['an error', 'an error', 'an error', 'an error', 'an error']);
  assert.ok(!JSON.stringify(named.unjudged).includes('boom'));
});

test("a Basic credential's Base64 padding makes no pair: its secrets are the value and its token", () => {
  // 2,000 user:password pairs of every length, as a client encodes them.
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&*+-.:;=?@_~';
  const word = () => Array.from({ length: 1 + (next() % 24) }, () => letters[next() % letters.length]).join('');
  const wrong = [];
  for (let k = 0; k < 2000; k++) {
    const token = Buffer.from(`${word()}:${word()}`).toString('base64');
    for (const name of ['AUTHORIZATION', 'UPSTREAM_HEADER']) {
      const value = `Basic ${token}`;
      if (sorted(environmentSecrets(name, value)) !== sorted([value, token])) wrong.push([name, value, environmentSecrets(name, value)]);
    }
  }
  assert.deepEqual(wrong, []);
});

// A connection's secrets kept out of what the sidecar writes (the client's
// error texts, from a failed call or an upstream's own error result, the
// audit record, its log lines) in every reading of it, the secret written as
// it is or encoded, under every response policy; and the settings of its
// environment, which are no secrets, kept as written there. A real Python
// upstream started with the connection's environment, real SDK clients, in
// stdio and HTTP mode.
//
// Three environments, each the environment of a connection under each policy
// tried: settings and credentials common in MCP servers; credentials under
// names that elsewhere name a setting, and values that hold credentials in a
// form of their own (a ";" list, flags, libpq, a comma list, JSON, a header
// line, a .netrc line, a tool's password flag); and settings named like
// credentials (keys that name what they identify) beside credentials named
// alike. Each credential is quoted whole (its variable's value) and alone (as
// a program that read it out of the value quotes it), and with the words
// that follow it in the value, which stay as written.
//
// A credential is in clear wherever any 4 of its characters stand in a row in
// any decoded view of a text (credentialsInClear): a mask that replaces a part
// of it leaves the rest in clear, whoever else's secret that part is. So no
// two credentials of the tables share such a run, nor does any text the tests
// expect as written hold one (the first test checks both).
//
// Each call's upstream writes a marker line after its own: a test waits for
// the marker, then reads the lines before it, so a line that never comes
// fails the case at once. (The marker is made of letters no value holds, so
// that a rule that replaces too much leaves it as written too.) The calls of
// different connections are made at once.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import {
  AUDIT_MARKER,
  connectedSidecar,
  credentialsInClear,
  emptyProjection,
  HANG_MS,
  notOnlyValuesReplaced,
  PYTHON_UPSTREAM,
  pythonConfig,
  sharedRuns,
  shown,
} from './support.mjs';

const R = '[REDACTED]';
const OFF = { request: 'off', response: 'off', toon: false };
const MASK = { request: 'off', response: 'mask', toon: false };

// ---------------------------------------------------------------------------
// Settings and credentials common in MCP servers' environments.

const SECRET = 's3cr3t/tok+en=';
const SETTINGS = { PYTHONUNBUFFERED: '1', DEBUG: 'true', LOG_LEVEL: 'info', NODE_ENV: 'production', PORT: '8080', TZ: 'Asia/Tokyo', DATA_DIR: '/srv/data' };
// Secrets by their names, by their look, and one the upstream writes encoded too.
const CREDENTIALS = { API_TOKEN: 'wombat7', UPSTREAM_REF: 'npm_mNbw2ExS4pAV0fDLz3xFaGd3UTUnhuQf31lm', SERVICE_TOKEN: SECRET };
// Credentials under the names real configurations give them; settings whose
// names name a measure of a credential.
const NAMED_CREDENTIALS = {
  DB_PASSWORD_PROD: 'Summer1998!',
  POSTGRES_PASSWORD_DEV: 'devpass',
  ADMIN_PASS_2: 'letmein',
  OPENAI_KEY_PROD: 'sk-abc123def456',
  LDAP_BIND_PW: 'b1nd pw"\\x',
  DBPASS: 'Xk4&b1rd9',
  API_KEY_2: '4821',
  BOT_TOKEN_2: '987654:ABC-def_ghi',
  PASSCODE: 'Kw9-vtz4',
  PASSWORD1: 'zx81-nebula',
  APIKEY2: 'c0ffee-beans',
};
const MEASURES = { TOKEN_LIMIT: '4096', PASSWORD_MIN_LENGTH: '12' };

// Settings common in MCP servers' environments, whose values stand in
// ordinary texts (a query's "*", a URL's "=", a JSON text's ":0", a log
// line's numbers, a database's name, a content type): no secrets.
const COMMON_SETTINGS = {
  DEBUG_NAMES: '*',
  DISPLAY: ':0',
  SALT_ROUNDS: '10',
  AUTH_RETRIES: '3',
  KEY_ROTATION_DAYS: '90',
  JWT_LEEWAY: '30',
  PIN_ATTEMPTS: '5',
  API_KEY_VERSION: '2',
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
// a JAAS line, of a URL and of a connection string; a header's token; a
// service account's private key and its id; a private key printed as it is
// (its lines each a log line).
const KEY_BODY = ['MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7', 'q3Zr9fLmW2xVbN8kPd5TgH1yJc4sRuE6oAiXw0MzKvBn7QeUtYlF'];
const PRIVATE_KEY = `-----BEGIN PRIVATE KEY-----\n${KEY_BODY.join('\n')}\n-----END PRIVATE KEY-----\n`;
const KEY_ID = '0123456789abcdef0123456789abcdef01234567';
const BASIC_TOKEN = 'dXNlcjpwYXNzd29yZDEyMw==';
const HELD = {
  PG_DSN: 'host=db user=app password=Hw3vK9pq sslmode=require',
  SERVER_ARGS: '--user=bob --password=Fl4gQz8m --port=8080',
  CURL_OPTS: '-s -u alice:Cu9rLx2v -H Accept:json',
  DB_JSON: '{"user": "app", "password": "Js6nWq3e", "port": 5432}',
  JAAS_CONFIG: 'org.example.PlainLoginModule required username="alice" password="Ja5sPk8r";',
  CACHE_URL: 'redis://:Ur1Lm7nz@cache:6379/0',
  MONGODB_URI: 'mongodb://app:Mongo-pw1@db/app?authSource=admin&authMechanism=SCRAM-SHA-256',
  ConnectionStrings__Default: 'Server=db.internal;Database=crm;User Id=sa;Password=Vb3!nQx7;',
  DSN: 'DSN=crm;UID=sa;PWD=Dq5$mLw2',
  AUTHORIZATION: `Basic ${BASIC_TOKEN}`,
  GCP_SA: JSON.stringify({ type: 'service_account', project_id: 'crm-prod', private_key_id: KEY_ID, private_key: PRIVATE_KEY, client_id: '1048392018' }),
  SIGNING_KEY: PRIVATE_KEY,
};
// [variable, how the program reads it (CREDENTIAL_PARTS in python_upstream.py), what it reads]
const HELD_PARTS = [
  ['PG_DSN', 'libpq', 'Hw3vK9pq'],
  ['SERVER_ARGS', 'flag', 'Fl4gQz8m'],
  ['CURL_OPTS', 'curl', 'Cu9rLx2v'],
  ['DB_JSON', 'json', 'Js6nWq3e'],
  ['JAAS_CONFIG', 'jaas', 'Ja5sPk8r'],
  ['CACHE_URL', 'url', 'Ur1Lm7nz'],
  ['MONGODB_URI', 'url', 'Mongo-pw1'],
  ['ConnectionStrings__Default', 'connection-string', 'Vb3!nQx7'],
  ['DSN', 'connection-string', 'Dq5$mLw2'],
  ['AUTHORIZATION', 'scheme-token', BASIC_TOKEN],
  ['GCP_SA', 'private_key', PRIVATE_KEY],
  ['GCP_SA', 'private_key_id', KEY_ID],
  ['SIGNING_KEY', 'value', PRIVATE_KEY],
];
const CREDENTIAL_WRITERS = ['str', 'repr', 'json', 'quote'];

const ENVIRONMENT = { ...SETTINGS, ...MEASURES, ...CREDENTIALS, ...NAMED_CREDENTIALS, ...COMMON_SETTINGS, ...HELD };
const isSecret = (name) => name in CREDENTIALS || name in NAMED_CREDENTIALS;
// The credentials of this environment, each counted by its own characters: a
// private key by the lines of its body (its BEGIN and END lines are no
// secret), a value that holds one by what it holds.
const ENVIRONMENT_CREDENTIALS = [
  ...Object.values(CREDENTIALS),
  ...Object.values(NAMED_CREDENTIALS),
  ...HELD_PARTS.map(([, , held]) => held).filter((held) => held !== PRIVATE_KEY),
  ...KEY_BODY,
];
// The variables the upstream quotes, a few at a time (each text within what
// the audit record keeps of a summary).
const QUOTED = [...Object.keys(MEASURES), ...Object.keys(NAMED_CREDENTIALS), ...Object.keys(SETTINGS)];
const GROUPS = Array.from({ length: Math.ceil(QUOTED.length / 5) }, (_, k) => QUOTED.slice(5 * k, 5 * k + 5));
// What each writer of the upstream writes for the variables `names`, with
// each secret replaced: Python's urlencode and json.dumps write these
// settings as encodeURIComponent and JSON.stringify do.
const shownValue = (name) => (isSecret(name) ? R : ENVIRONMENT[name]);
const WRITTEN = {
  pairs: (names) => names.map((name) => `${name}=${shownValue(name)}`).join(' '),
  urlencode: (names) => names.map((name) => `${name}=${isSecret(name) ? R : encodeURIComponent(ENVIRONMENT[name])}`).join('&'),
  'urlencode-form': (names) => WRITTEN.urlencode(names),
  json: (names) => `{${names.map((name) => `"${name}": ${isSecret(name) ? `"${R}"` : JSON.stringify(ENVIRONMENT[name])}`).join(', ')}}`,
};
const ORDER = 'order 2024-0115 failed: ';

// ---------------------------------------------------------------------------
// Credentials under names that elsewhere name a setting, and values that hold
// credentials in a form of their own. Each row: [variable, value, the
// credentials it holds (none given: the value is one), words of it that are
// no credential].

// A token's random part, Base64 keys (Azure's are 32 or 64 bytes, padded),
// and Basic credentials (Base64 of "user:password", padded with one "=").
const KEYS = [
  'aNyKrT0KHUbmVjkrX0TrjbK1R40wOooxJUlWCzhL3+M=',
  'kjeoJhlZVmmVDgxjxXSRdib+DIRehAjRMMGZNzhYyqM=',
  '2fjRwsaQSBIkgUr4Noy0jYsmJLLDSwRTsuAEzvT5l9E=',
  'SpkbUUeSKBDrkJ/wUaKufzFjS6gG+k1S456doJPjkbE=',
  'wOU5dnX4wkesIR9exlANj7I/s4ztJe4ViAaSTGkEfEo+EMFO+9A4P2+zds38IVgGK+rXs7u1nmRPQOwbV3WikQ==',
];
const BASIC = [Buffer.from('collector:Hv5-tRq8wK').toString('base64'), Buffer.from('otel-agent:Lp2zWx9c4').toString('base64')];
const NOTION = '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';
const GITHUB = 'ghp_tVYuea2Hdn7L3xUKNIXcFrq1Nx64PGmixNRw';
const GITLAB = 'glpat-A1zDGflHvC3A-NXTZSUt';
const HONEYCOMB = 'hcaik_adpzcnztqu60anmrwm1zd61yrbsf5nqtv5ill3i9qq0xn1ukax2xq5ga6x';
const NEW_RELIC = 'NRAK-BBMQC0E2ALBXDJ77KQ7U7J82IQQ';

// Credentials whose names hold a word that elsewhere measures a credential,
// with values that look like no token; a Base64 key that starts with "/"; a
// password that holds "="; values that name their credential in a form of
// their own (a .netrc line, a tool's own password flag, JSON after a prefix).
const NAMED_LIKE_SETTINGS = [
  ['JWT_REFRESH_SECRET', 'correct-horse-battery-staple'],
  ['REFRESH_TOKEN', 'violet-anchor-meadow-lamp'],
  ['REFRESH_TOKEN_SECRET', 'purple-monkey-dishwasher'],
  ['ENABLE_PASSWORD', 'cisco123'],
  ['MS_PASSWORD', 'Autumn2019!'],
  ['MS_CLIENT_SECRET', 'tulip-quartz-ember'],
  ['SEC_API_KEY', 'hazel-owl-ninety'],
  ['SECRET_KEY', '/k3J9xAb+QzLm2Wp8Rt5YvNc7HdGfKe1SaUoIxTzBqMn4ab'],
  ['SQL_CONNECTION_STRING', 'Server=db;Database=app;User Id=sa;Password=Xy7=Tq9!k;', ['Xy7=Tq9!k']],
  ['NETRC', 'machine nexus.example.com login deploy password NetrcPw77', ['NetrcPw77'], ['nexus.example.com', 'deploy']],
  ['MYSQL_COMMAND', 'mysql -h db -uroot -pS3cretPw --database=app', ['S3cretPw']],
  ['DEPLOY_COMMAND', 'sshpass -p hunter2x ssh deploy@host', ['hunter2x']],
  ['CACHE_CLI', 'redis-cli -a Vq4ckpw9 -h cache', ['Vq4ckpw9']],
  ['CFG', 'cfg={"password":"JsonInPw9"}', ['JsonInPw9']],
];
// Credentials inside values, each ended where its value's form ends it: in
// a space-parted list of flags, "-D" properties or libpq's pairs (at white
// space); in a ";" list (at the ";", its "=", "#" and "&" its own); Base64
// keys padded with "="; OpenTelemetry's header lists (at the comma, percent-
// decoded).
const HELD_INSIDE = [
  ['TOOL_ARGS', '--host=db --user=app --password=Zx9!kLm4 --verbose', ['Zx9!kLm4']],
  ['JAVA_OPTS', '-Dspring.datasource.password=Spr1ngPw -Xmx512m', ['Spr1ngPw']],
  ['MAVEN_OPTS', '-Dgpg.passphrase=GpgPass1 -B', ['GpgPass1']],
  ['POSTGRES_DSN', 'host=db.internal port=5432 dbname=app user=app password=Lq8#vRt2 sslmode=require', ['Lq8#vRt2']],
  ['MSSQL_CONNECTION_STRING', 'Server=tcp:sql.internal,1433;Initial Catalog=app;User ID=app;Password=P@ss#w0rd2024;Encrypt=True;', ['P@ss#w0rd2024']],
  ['NPGSQL_CONNECTION_STRING', 'Host=pg.internal;Port=5432;Username=app;Password=Tr0ub4dor&3;', ['Tr0ub4dor&3']],
  [
    'SERVICEBUS_CONNECTION_STRING',
    `Endpoint=sb://crm-bus.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=${KEYS[0]}`,
    [KEYS[0]],
    ['RootManageSharedAccessKey'],
  ],
  [
    'EVENTHUB_CONNECTION_STRING',
    `Endpoint=sb://crm-events.servicebus.windows.net/;SharedAccessKeyName=listen;SharedAccessKey=${KEYS[1]};EntityPath=telemetry`,
    [KEYS[1]],
  ],
  ['IOTHUB_DEVICE_CONNECTION_STRING', `HostName=crm-hub.azure-devices.net;DeviceId=sensor-7;SharedAccessKey=${KEYS[2]}`, [KEYS[2]], ['sensor-7']],
  ['AZURE_SIGNALR_CONNECTION_STRING', `Endpoint=https://crm-chat.service.signalr.net;AccessKey=${KEYS[3]};Version=1.0;`, [KEYS[3]]],
  [
    'AZURE_STORAGE_CONNECTION_STRING',
    `DefaultEndpointsProtocol=https;AccountName=crmstore;AccountKey=${KEYS[4]};EndpointSuffix=core.windows.net`,
    [KEYS[4]],
    ['crmstore'],
  ],
  ['OTEL_EXPORTER_OTLP_HEADERS', `Authorization=Basic%20${BASIC[0]}`, [BASIC[0]]],
  ['OTEL_EXPORTER_OTLP_TRACES_HEADERS', `Authorization=Basic ${BASIC[1]}`, [BASIC[1]]],
  ['OTEL_EXPORTER_OTLP_METRICS_HEADERS', `x-honeycomb-team=${HONEYCOMB},x-honeycomb-dataset=mcp`, [HONEYCOMB]],
  ['OTEL_EXPORTER_OTLP_LOGS_HEADERS', `api-key=${NEW_RELIC},other=1`, [NEW_RELIC]],
];
// Each credential on its own: a scheme's token in a JSON header map and in
// a header line, the password of a "user:password" or "user/password"
// compound, a token in a .netrc line.
const ON_THEIR_OWN = [
  ['OPENAPI_MCP_HEADERS', `{"Authorization":"Bearer ${NOTION}","Notion-Version":"2022-06-28"}`, [NOTION], ['2022-06-28']],
  ['EXTRA_HEADERS', `Authorization: Bearer ${GITHUB}`, [GITHUB]],
  ['MILVUS_TOKEN', 'root:Milvus', ['Milvus'], ['root']],
  ['NEO4J_AUTH', 'neo4j/Gr4phPw88', ['Gr4phPw88'], ['neo4j']],
  ['GITLAB_NETRC', `machine gitlab.com login oauth2 password ${GITLAB}`, [GITLAB], ['gitlab.com', 'oauth2']],
];
// Keys a service issues for a stream, an event, a topic, a product, a
// search service or a secret, named as a record's key would be: each a
// credential, however it is written; and values that read as issued under
// names that would otherwise give way.
const ISSUED_KEYS = [
  ['YOUTUBE_STREAM_KEY', 'a1b2-c3d4-e5f6-g7h8-i9j0'],
  ['INNGEST_EVENT_KEY', 'local'],
  ['EVENTGRID_TOPIC_KEY', 'Zq8vN2pLr5TxK9mWc3Hj7YbF1sDg4QaE6uVo0iRkXyM='],
  ['WINDOWS_PRODUCT_KEY', 'VK7JG-NPHTM-C97JM-9MPGT-3V66T'],
  ['AZURE_SEARCH_KEY', 'bF3kR8nQ2wX7vL5pT9mZ4cY6hJ1sD0gA'],
  ['SECRET_ID', '6a1f9e3c-4b7d-4e2a-9c8f-1d2e3f4a5b6c'],
  ['ISSUE_KEY', 'Rf5t-Gy6h-Uj7k-Ik8l'],
];
// Credentials in the forms real tools write them: an .npmrc line, Go's and
// Oracle's DSNs, tools' own password options (single dash, quoted with
// spaces, glued), an assignment before a command, a properties file's
// escaped "=", a -D property of login:password pairs, a pgpass line, a chat
// webhook's token, a password with a blank after it, a Base64 password that
// starts with "/", a ";" list's value that holds " -".
const DISCORD_TOKEN = 'Dc9xWbQ7eHk2LmZ4nPq8RsT1vUy3ZaB5cDf6GhJ0kMn7pQr2StV4wXy6Za8bCd0eFg3';
const TOOL_FORMS = [
  ['NPMRC', '//npm.pkg.example.com/:_authToken=5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098', ['5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098'], ['npm.pkg.example.com']],
  ['MYSQL_DSN', 'app:GoDsnQx6@tcp(db:3306)/app?parseTime=true', ['GoDsnQx6'], ['tcp(db:3306)/app']],
  ['ORACLE_DSN', 'hr/Hollow1987!@//db.corp:1521/XEPDB1', ['Hollow1987!'], ['db.corp:1521/XEPDB1']],
  ['SQLCMD_COMMAND', 'sqlcmd -S db -U sa -P Sq1Cmd-pw4 -d app', ['Sq1Cmd-pw4']],
  ['REGISTRY_LOGIN', 'docker login -u deploy -p Dk8rEntry5 registry.example.com', ['Dk8rEntry5'], ['registry.example.com']],
  ['PS_COMMAND', 'Connect-Server -Server db -Password Pwsh7Vault -Force', ['Pwsh7Vault'], ['-Force']],
  ['LFTP_COMMAND', 'lftp -u ftpuser,Lf7pWord3 sftp://files.example.com', ['Lf7pWord3'], ['sftp://files.example.com']],
  ['PSQL_COMMAND', 'PGPASSWORD=PsqlPw7 psql -h db', ['PsqlPw7'], ['psql -h db']],
  ['GPG_ARGS', '--batch --passphrase "vivid lunar walnut gravel" --sign', ['vivid lunar walnut gravel'], ['--sign']],
  ['REDIS_ARGS', 'redis-cli -a "Rd5 quoted ok" -h cache', ['Rd5 quoted ok']],
  ['MYSQL_QUOTED', 'mysql -uroot -p"My5q spaced"', ['My5q spaced']],
  ['NETRC_QUOTED', 'machine ftp.example.com login ops password "Nt5 rc words"', ['Nt5 rc words'], ['ftp.example.com']],
  ['KAFKA_PROPERTIES', 'sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username\\="alice" password\\="Kafka-pw9";', ['Kafka-pw9']],
  ['JAVA_MAIL_OPTS', '-Dmail.users=ops@mailhost:482913', ['482913'], ['-Dmail.users=ops@mailhost:']],
  ['PGPASS', 'db.corp:5432:*:svc:PgLine9', ['PgLine9'], ['db.corp:5432:*:svc:']],
  ['DISCORD_WEBHOOK_URL', `https://discord.com/api/webhooks/1234567890123456789/${DISCORD_TOKEN}`, [DISCORD_TOKEN], ['/api/webhooks/']],
  // (A blank after it here: the upstream's log line would end at a CR.)
  ['DB_PASSWORD', 'Crlf-Zeta-9 ', ['Crlf-Zeta-9']],
  ['DB_PASSWORD_B64', '/k3L+9mQ2pR7'],
  ['ADO_CONNECTION', 'Server=db;Password=Fun -times 99;Database=x', ['Fun -times 99'], ['Database=x']],
];
const READ_TABLES = {
  'named like settings': NAMED_LIKE_SETTINGS,
  'held inside values': HELD_INSIDE,
  'on their own': ON_THEIR_OWN,
  'issued under names of records': ISSUED_KEYS,
  'in the forms tools write': TOOL_FORMS,
};
// Settings whose names measure or switch a credential, and texts that hold
// their values, and the scheme words of authorization headers, as ordinary
// words.
const MEASURE_SETTINGS = {
  TOKEN_REFRESH_MARGIN: '300',
  JWT_REFRESH_EXPIRES_IN: '7d',
  REFRESH_TOKEN_TTL_DAYS: '30',
  KEY_ROTATION_DAYS: '90',
  MAX_TOKENS: '4096',
  API_KEY_VERSION: '2',
  AUTH_ENABLED: 'true',
};
const MEASURE_TEXTS = [
  'token refreshed 300 s before it expires; refresh tokens last 7d, sessions 30 days',
  'keys rotate every 90 days; at most 4096 tokens a request; key version 2; auth enabled: true',
  '401 Unauthorized: send Basic or Bearer credentials (WWW-Authenticate: Basic realm="api"); Token auth is off',
];
const READ_ROWS = Object.values(READ_TABLES).flat();
const READ_ENVIRONMENT = { ...Object.fromEntries(READ_ROWS.map(([name, value]) => [name, value])), ...MEASURE_SETTINGS };
const READ_CREDENTIALS = READ_ROWS.flatMap(([, value, held = [value]]) => held);

// ---------------------------------------------------------------------------
// Settings named like credentials: keys that name what they identify (a
// project, an issue, a partition, an object, a key kept elsewhere), a cookie's
// SameSite, an auth flow and provider, an audience, a measure in tokens, a
// cache; JSON settings whose members are named like credentials. Beside them,
// credentials named alike, whose values look like no token, so their names
// decide.
const KMS_KEY_ARN = 'arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab';
const KEY_SETTINGS = {
  PROJECT_KEY: 'MCP',
  JIRA_PROJECT_KEY: 'OPS',
  JIRA_ISSUE_KEY: 'OPS-1024',
  CONFLUENCE_SPACE_KEY: 'DOCS',
  SQS_ROUTING_KEY: 'orders',
  PARTITION_KEY: 'pk',
  SORT_KEY: 'sk',
  PRIMARY_KEY: 'id',
  DYNAMODB_HASH_KEY: 'userId',
  S3_KEY: 'data/report.csv',
  CACHE_KEY: 'default',
  GROUP_KEY: 'region',
  KMS_KEY_ARN,
  KMS_KEY_ALIAS: 'alias/mcp-prod',
  JIRA_PROJECT_KEY_PATTERN: '^[A-Z0-9][A-Z0-9_]*$',
  COOKIE_SAMESITE: 'lax',
  SESSION_COOKIE_SAMESITE: 'Strict',
  REDIS_ENTRAID_AUTH_FLOW: 'default_credential',
  FASTMCP_SERVER_AUTH: 'fastmcp.server.auth.providers.azure.AzureProvider',
  JWT_AUD: 'authenticated',
  CONTEXT_WINDOW_TOKENS: '128000',
  TOKEN_CACHE: 'memory',
  DYNAMODB_TABLES: '[{"name":"users","partitionKey":"id","sortKey":"createdAt"}]',
  SEARCH_FIELDS: '{"keys":["name","email"]}',
  EPIC_KEY: 'OPS-7',
  ROW_KEY: 'createdAt',
  API_KEY_IN: 'header',
  AUTH_API_KEY_IN: 'query',
  TOKEN_IN: 'cookie',
  AUTH_GITHUB_ALLOWED_ORGANIZATIONS: 'acme',
  AUTH_OIDC_CHECKS: 'state',
  KEY_SEPARATOR: ':',
  TOKEN_DELIMITER: '.',
  GITLAB_OAUTH_TOKEN_SCRIPT: 'coder external-auth access-token gitlab',
};
const KEY_TEXTS = [
  'project MCP has no board; issue OPS-1024 of project OPS links page 7 of space DOCS',
  'order OPS-1024 in region eu: no item with pk 7 and sk 2 in queue orders',
  'table users: primary key id, hash key userId, sorted by createdAt desc',
  'search on name and email found nothing',
  'object data/report.csv is not in cache default',
  'keys like sk-proj-… belong to a project, not to a service',
  `key ${KMS_KEY_ARN} (alias/mcp-prod) is disabled`,
  'project key ab-1 does not match ^[A-Z0-9][A-Z0-9_]*$',
  'cookie SameSite=lax refused; session cookie SameSite=Strict',
  'sign-in flow default_credential of fastmcp.server.auth.providers.azure.AzureProvider failed for audience authenticated',
  'prompt over 128000 tokens; token cache memory is full',
  'epic OPS-7: send the key in a header, not in the query or a cookie',
  'org acme: checks state: failed; see: https://acme.example/a.b.c',
  'coder external-auth access-token gitlab: exit 1',
];
const KEY_CREDENTIALS = {
  MASTER_KEY: 'granite-falcon-orbit',
  ENCRYPTION_KEY: 'mulberry sunset cobalt',
  SIGNING_KEY: 'quiet-harbor-kelp',
  LICENSE_KEY: 'WXYZ-PLUM-7Q4T-KJ8N',
  ACCESS_KEY: 'velvet-thunder-pine',
  PRIVATE_KEY: 'saffron-glacier-echo',
  SECRET_KEY: 'juniper-walrus-copper',
  APP_KEY: 'tangerine-oyster-drum',
  FERNET_KEY: 'birch-comet-sundial',
};
const KEYS_ENVIRONMENT = { ...KEY_SETTINGS, ...KEY_CREDENTIALS };

// ---------------------------------------------------------------------------
// The connections: each environment under each policy tried.

// Each environment and its credentials.
const ENVIRONMENTS = {
  common: { env: ENVIRONMENT, credentials: ENVIRONMENT_CREDENTIALS },
  read: { env: READ_ENVIRONMENT, credentials: READ_CREDENTIALS },
  keys: { env: KEYS_ENVIRONMENT, credentials: Object.values(KEY_CREDENTIALS) },
};
// By key: the environment and the policy.
const CONNECTIONS = {
  py: { ...ENVIRONMENTS.common, of: 'common', policy: OFF },
  pymask: { ...ENVIRONMENTS.common, of: 'common', policy: MASK },
  pyblock: { ...ENVIRONMENTS.common, of: 'common', policy: { ...OFF, response: 'block' } },
  pydetect: { ...ENVIRONMENTS.common, of: 'common', policy: { ...OFF, response: 'detect-only' } },
  read: { ...ENVIRONMENTS.read, of: 'read', policy: OFF },
  readmask: { ...ENVIRONMENTS.read, of: 'read', policy: MASK },
  keys: { ...ENVIRONMENTS.keys, of: 'keys', policy: OFF },
  keysmask: { ...ENVIRONMENTS.keys, of: 'keys', policy: MASK },
};
const ALL_CREDENTIALS = [...ENVIRONMENT_CREDENTIALS, ...READ_CREDENTIALS, ...Object.values(KEY_CREDENTIALS)];
// By key: the credentials of its environment that stand in clear in a text.
const IN_CLEAR = Object.fromEntries(Object.entries(CONNECTIONS).map(([key, { credentials }]) => [key, credentialsInClear(credentials)]));
const inClearAnywhere = credentialsInClear(ALL_CREDENTIALS);

// As the application projects a STDIO connection: its credentials are its environment.
const connectionConfig = (key) => ({ ...pythonConfig(key, CONNECTIONS[key].env), sensitiveValues: Object.values(CONNECTIONS[key].env) });
const resultText = (result) => result.content.map((item) => item.text).join(' ');
// Where the upstream puts the text, and the error text the client gets: an
// error of the call, or an error result of its own.
const raised = (key) => `Upstream ${key} failed: MCP error -32000: `;
const ERROR_PLACES = {
  raise: (key, quoted) => `${raised(key)}${quoted}`,
  'error-text': (key, quoted) => quoted,
};
// The words the credential tool writes around what it quotes.
const QUOTING = ['login to crm failed with ', ' (check the settings)'];
// The client's name, and the texts of an audit event (the rest are numbers and names the sidecar gives).
const CLIENT_NAME = 'environment-tests';
const AUDIT_TEXTS = ['toolName', 'errorSummary', 'clientName', 'clientVersion'];
// The marker of the n-th call: its digits as letters a-j.
const MARKER = 'end of call zq';
const marker = (n) => `${MARKER}${[...n.toString(10)].map((digit) => 'abcdefghij'[digit]).join('')}`;

// The texts the credential tool writes for each of `calls` (its arguments),
// with the environment `of` (see ENVIRONMENTS): one run of Python for those
// not asked before, which waits without holding the calls of the other mode.
const WRITTEN_TEXTS = new Map();
async function credentialTexts(calls, of) {
  const { env } = ENVIRONMENTS[of];
  const key = (args) => JSON.stringify([of, args.name, args.part, args.span, args.writer]);
  const missing = [...new Map(calls.filter((args) => !WRITTEN_TEXTS.has(key(args))).map((args) => [key(args), args])).values()];
  if (missing.length > 0) {
    const texts = await new Promise((resolve, reject) => {
      const child = execFile('python3', [PYTHON_UPSTREAM, '--credentials'], { env: { ...process.env, ...env }, timeout: HANG_MS, maxBuffer: 1 << 26 }, (error, stdout) =>
        error ? reject(error) : resolve(JSON.parse(stdout)),
      );
      child.stdin.end(JSON.stringify(missing));
    });
    missing.forEach((args, k) => WRITTEN_TEXTS.set(key(args), texts[k]));
  }
  return calls.map((args) => WRITTEN_TEXTS.get(key(args)));
}

// Passes when no fault was found; else fails with the first of them.
const FAULTS_SHOWN = 200;
const noFaults = (faults) =>
  assert.ok(faults.length === 0, `${faults.length} faults${faults.length > FAULTS_SHOWN ? `, the first ${FAULTS_SHOWN}` : ''}:\n${faults.slice(0, FAULTS_SHOWN).join('\n')}`);

// `text` with each of `secrets` replaced wherever it stands, the longest first.
const replaced = (text, secrets) => [...secrets].sort((a, b) => b.length - a.length).reduce((t, secret) => t.split(secret).join(R), text);

// What the credential tool quotes of each row of `rows`, each as
// { key: the connection, name, what: the part, args, whole: whether every
// character of what it quotes is a credential's, expected: the text as the
// client reads it, when only one writing of it is right }:
//  - the whole value and each credential it holds, in every writing;
//  - each credential with the rest of the value after it, and each of its
//    words that is no credential, as they stand ("str").
function readCases(rows, key) {
  const cases = [];
  for (const [name, value, held = [value], words = []] of rows) {
    const span = (start, end) => ({ name, span: [start, end] });
    for (const writer of CREDENTIAL_WRITERS) {
      cases.push({ key, name, what: `whole ${writer}`, args: { ...span(0, value.length), writer }, whole: true });
      for (const credential of held.filter((c) => c !== value)) {
        const at = value.indexOf(credential);
        cases.push({ key, name, what: `alone ${writer}`, args: { ...span(at, at + credential.length), writer }, whole: true });
      }
    }
    for (const credential of held) {
      const at = value.indexOf(credential);
      const rest = value.slice(at);
      if (rest === credential || at === 0) continue;
      cases.push({ key, name, what: 'with what follows it', args: { ...span(at, value.length), writer: 'str' }, expected: `${QUOTING[0]}${replaced(rest, held)}${QUOTING[1]}` });
    }
    for (const word of words) {
      const at = value.indexOf(word);
      cases.push({ key, name, what: `word ${word}`, args: { ...span(at, at + word.length), writer: 'str' }, expected: `${QUOTING[0]}${word}${QUOTING[1]}` });
    }
  }
  return cases;
}
const KEY_CASES = (key) =>
  Object.keys(KEY_CREDENTIALS).flatMap((name) =>
    CREDENTIAL_WRITERS.map((writer) => ({ key, name, what: `whole ${writer}`, args: { name, span: [0, KEYS_ENVIRONMENT[name].length], writer }, whole: true })),
  );
// Settings quoted NAME=value by the environment tool, a few at a time, and
// texts that hold their values as ordinary words.
const SETTING_GROUPS = (settings) => {
  const names = Object.keys(settings);
  return Array.from({ length: Math.ceil(names.length / 4) }, (_, k) => names.slice(4 * k, 4 * k + 4));
};
const SETTINGS_LEAD = 'settings in use: ';
const settingCases = (key, settings, texts) => [
  ...SETTING_GROUPS(settings).map((names) => ({
    key,
    tool: 'environment',
    what: names.join(' '),
    args: { names, lead: SETTINGS_LEAD },
    expected: SETTINGS_LEAD + names.map((name) => `${name}=${settings[name]}`).join(' '),
  })),
  ...texts.map((text) => ({ key, tool: 'fail', what: text, args: { text }, expected: text })),
];

// Every text the tests expect as written around what is replaced, by connection.
function keptTexts() {
  const of = {
    common: [...ORDINARY_TEXTS, ...QUOTING, ...Object.entries(WRITTEN).flatMap(([writer, written]) => GROUPS.map((names) => `${ORDER}${written(names)}`))],
    read: [...MEASURE_TEXTS, ...QUOTING, ...readCases(READ_ROWS, 'read').map((c) => c.expected), ...settingCases('read', MEASURE_SETTINGS, MEASURE_TEXTS).map((c) => c.expected)],
    keys: [...KEY_TEXTS, ...QUOTING, ...settingCases('keys', KEY_SETTINGS, KEY_TEXTS).map((c) => c.expected)],
  };
  const tools = ['credential', 'environment', 'fail', 'query'];
  return Object.fromEntries(
    Object.entries(CONNECTIONS).map(([key, c]) => [
      key,
      [...of[c.of], raised(key), `[upstream ${key}] `, MARKER, CLIENT_NAME, ...tools.map((tool) => `${key}__${tool}`)].filter((text) => text !== undefined),
    ]),
  );
}

test('the tables: no two credentials share a run of characters, none stands in a text kept as written, each stands in its value', () => {
  assert.deepEqual(sharedRuns(ALL_CREDENTIALS), []);
  const faults = [];
  for (const [key, texts] of Object.entries(keptTexts())) {
    for (const text of new Set(texts)) {
      const found = IN_CLEAR[key](text);
      if (found.length > 0) faults.push(`${key}: ${shown(text)} holds ${JSON.stringify(found)}`);
    }
  }
  for (const [name, value, held = [value], words = []] of READ_ROWS) {
    for (const part of [...held, ...words]) if (!value.includes(part)) faults.push(`${name}: ${part} not in ${value}`);
    for (const word of words) if (held.some((credential) => credential.includes(word) || word.includes(credential))) faults.push(`${name}: ${word} a credential`);
  }
  noFaults(faults);
});

describe('secrets of a connection\'s environment', { concurrency: 2 }, () => {
  for (const mode of ['stdio', 'http']) {
    describe(`in ${mode} mode`, { concurrency: 1 }, () => {
      let connected;
      let sidecar;
      // Each text a client got, by the connection it called.
      const clientTexts = [];
      let calls = 0;

      before(async () => {
        const policies = Object.fromEntries(Object.entries(CONNECTIONS).map(([key, { policy }]) => [key, policy]));
        const runtime = { ...emptyProjection(), configs: Object.keys(CONNECTIONS).map(connectionConfig), policies };
        connected = await connectedSidecar(mode, runtime, { clientName: CLIENT_NAME });
        sidecar = connected.sidecar;
      });

      after(async () => {
        await connected?.close();
      });

      // Calls `tool` of the connection `key` with a marker the upstream writes
      // after its text; the client's result, the audit event, and the log
      // lines of the upstream's text (those between the call and its marker).
      const failedCall = async (key, tool, args) => {
        const end = marker(++calls);
        const { result, event } = await connected.callAmong({ name: `${key}__${tool}`, arguments: { ...args, marker: end } });
        clientTexts.push([key, resultText(result)]);
        const prefix = `[upstream ${key}] `;
        const line = await sidecar.waitForLine((l) => l === `${prefix}${end}`);
        const at = sidecar.lines.lastIndexOf(line);
        const previous = sidecar.lines.findLastIndex((l, k) => k < at && l.startsWith(`${prefix}${MARKER}`));
        const logged = sidecar.lines.slice(previous + 1, at).filter((l) => l.startsWith(prefix));
        return { result, event, logged };
      };

      // Makes `cases` (each with its connection `key`), those of each
      // connection one after another, the connections' at once; `check(c,
      // outcome)` for each.
      const byConnection = async (cases, check) => {
        const of = new Map();
        for (const c of cases) of.get(c.key)?.push(c) ?? of.set(c.key, [c]);
        await Promise.all([...of].map(async ([key, list]) => {
          for (const c of list) check(c, await failedCall(key, c.tool ?? 'credential', c.args));
        }));
      };

      // The faults of a call that quotes `original` (the upstream's text) in
      // `place`, as the client, the audit record and the log read it: a
      // credential of the connection's in clear; a text other than
      // `expected`, when given; else any character changed but the values
      // replaced, and, when `whole`, any character of what is quoted left.
      const callFaults = (c, place, original, { result, event, logged }) => {
        const faults = [];
        const what = `${c.key} ${c.name ?? c.tool} ${c.what} ${place}`;
        const head = place === 'raise' ? raised(c.key) : '';
        if (result.isError !== true) faults.push(`${what}: no error`);
        const read = { client: resultText(result), audit: event.errorSummary };
        if (logged.length === 1 && logged[0].startsWith(`[upstream ${c.key}] `)) read.log = logged[0].slice(`[upstream ${c.key}] `.length);
        else faults.push(`${what} log: ${shown(logged)}`);
        for (const [where, text] of Object.entries(read)) {
          const found = IN_CLEAR[c.key](text);
          if (found.length > 0) faults.push(`${what} ${where} holds ${JSON.stringify(found)} in clear: ${shown(text)}`);
          if (typeof text !== 'string' || !(where === 'log' || text.startsWith(head))) {
            faults.push(`${what} ${where}: ${shown(text)} does not start ${JSON.stringify(head)}`);
            continue;
          }
          const body = where === 'log' ? text : text.slice(head.length);
          if (c.expected !== undefined) {
            if (body !== c.expected) faults.push(`${what} ${where}: ${shown(body)}`);
            continue;
          }
          const fault = notOnlyValuesReplaced(original, body);
          if (fault !== null) faults.push(`${what} ${where}: ${fault}`);
          const quoted = body.startsWith(QUOTING[0]) && body.endsWith(QUOTING[1]) ? body.slice(QUOTING[0].length, -QUOTING[1].length) : body;
          // (Blanks around a value are no part of its secret.)
          if (c.whole && !/^['"]?(?:\[REDACTED\])+(?: |%20)*['"]?$/.test(quoted)) faults.push(`${what} ${where}: not replaced whole: ${shown(body)}`);
        }
        return faults;
      };

      // Each case in each place, for each of `keys`: the faults.
      const credentialFaults = async (casesOf, keys, of) => {
        const cases = keys.flatMap((key) => casesOf(key)).flatMap((c) => Object.keys(ERROR_PLACES).map((place) => ({ ...c, place, args: { ...c.args, place } })));
        const originals = await credentialTexts(cases.map((c) => c.args), of);
        const faults = [];
        const index = new Map(cases.map((c, k) => [c, k]));
        await byConnection(cases, (c, outcome) => faults.push(...callFaults(c, c.place, originals[index.get(c)], outcome)));
        return faults;
      };

      test('settings quoted in an error are kept as written, credentials replaced', async () => {
        const names = [...Object.keys(SETTINGS), ...Object.keys(CREDENTIALS)];
        const quoted = `${ORDER}${names.map((name) => `${name}=${SETTINGS[name] ?? R}`).join(' ')}`;
        const { result, event, logged } = await failedCall('py', 'environment', { names, place: 'raise' });
        assert.equal(resultText(result), `${raised('py')}${quoted}`);
        assert.equal(event.errorSummary, `${raised('py')}${quoted}`);
        assert.deepEqual(logged, [`[upstream py] ${quoted}`]);
      });

      test('settings common in MCP servers stand in error texts, structured content, the record and the log as written', async () => {
        const faults = [];
        const cases = ['py', 'pymask'].flatMap((key) =>
          Object.keys(ERROR_PLACES).flatMap((place) => ORDINARY_TEXTS.map((text) => ({ key, tool: 'fail', place, text, args: { text, structured: ORDINARY_STRUCTURED, place } }))),
        );
        await byConnection(cases, ({ key, place, text }, { result, event, logged }) => {
          const expected = ERROR_PLACES[place](key, text);
          const what = `${key} ${place} ${JSON.stringify(text)}`;
          if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
          if (place === 'error-text' && JSON.stringify(result.structuredContent) !== JSON.stringify(ORDINARY_STRUCTURED)) {
            faults.push(`${what} structured: ${JSON.stringify(result.structuredContent)}`);
          }
          if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
          if (JSON.stringify(logged) !== JSON.stringify([`[upstream ${key}] ${text}`])) faults.push(`${what} log: ${JSON.stringify(logged)}`);
        });
        noFaults(faults);
      });

      test('credentials under any name replaced in every writing, settings kept, under every policy', async () => {
        const faults = [];
        const cases = [];
        for (const [writer, written] of Object.entries(WRITTEN)) {
          for (const names of GROUPS) {
            for (const place of Object.keys(ERROR_PLACES)) {
              for (const key of ['py', 'pymask', 'pyblock', 'pydetect']) cases.push({ key, tool: 'environment', writer, place, quoted: `${ORDER}${written(names)}`, args: { names, writer, place } });
            }
          }
        }
        await byConnection(cases, ({ key, writer, place, quoted }, { result, event, logged }) => {
          const expected = ERROR_PLACES[place](key, quoted);
          const what = `${key} ${writer} ${place}`;
          if (result.isError !== true) faults.push(`${what}: no error`);
          if (resultText(result) !== expected) faults.push(`${what} client: ${resultText(result)}`);
          if (event.errorSummary !== expected) faults.push(`${what} audit: ${event.errorSummary}`);
          if (JSON.stringify(logged) !== JSON.stringify([`[upstream ${key}] ${quoted}`])) faults.push(`${what} log: ${JSON.stringify(logged)}`);
        });
        noFaults(faults);
      });

      test('a credential a program reads out of a value is replaced wherever it quotes it, only its characters', async () => {
        const cases = [];
        for (const [name, part, held] of HELD_PARTS) {
          for (const writer of CREDENTIAL_WRITERS) {
            for (const key of ['py', 'pymask']) {
              for (const place of Object.keys(ERROR_PLACES)) cases.push({ key, name, part, writer, place, held, args: { name, part, writer, place } });
            }
          }
        }
        const originals = await credentialTexts(cases.map((c) => c.args), 'common');
        const index = new Map(cases.map((c, k) => [c, k]));
        const faults = [];
        await byConnection(cases, (c, { result, event, logged }) => {
          const what = `${c.key} ${c.name} ${c.part} ${c.writer} ${c.place}`;
          const upstream = originals[index.get(c)];
          const original = ERROR_PLACES[c.place](c.key, upstream);
          const texts = { client: resultText(result), audit: event.errorSummary };
          for (const [where, text] of Object.entries(texts)) {
            const found = IN_CLEAR[c.key](text);
            if (found.length > 0) faults.push(`${what} ${where} holds ${JSON.stringify(found)} in clear: ${shown(text)}`);
            // (The record and the log read a line break as a space.)
            const written = where === 'client' ? original : original.replace(/\r?\n|\r/g, ' ');
            const fault = notOnlyValuesReplaced(written, text);
            if (fault !== null) faults.push(`${what} ${where}: ${fault}`);
            // What it quotes of one line is replaced whole.
            const quoted = text.slice(text.indexOf(QUOTING[0]) + QUOTING[0].length, text.lastIndexOf(QUOTING[1]));
            if (c.held !== PRIVATE_KEY && !/^['"]?(?:\[REDACTED\])+['"]?$/.test(quoted)) faults.push(`${what} ${where}: not replaced whole: ${shown(text)}`);
          }
          // The upstream's text as its lines, each a log line of its own.
          const lines = upstream.split('\n').map((line) => `[upstream ${c.key}] ${line}`);
          if (logged.length !== lines.length) faults.push(`${what} log: ${JSON.stringify(logged)}`);
          else {
            for (const [j, line] of lines.entries()) {
              const found = IN_CLEAR[c.key](logged[j]);
              if (found.length > 0) faults.push(`${what} log line ${j} holds ${JSON.stringify(found)} in clear: ${shown(logged[j])}`);
              const fault = notOnlyValuesReplaced(line, logged[j]);
              if (fault !== null) faults.push(`${what} log line ${j}: ${fault}`);
            }
          }
        });
        noFaults(faults);
      });

      for (const [table, rows] of Object.entries(READ_TABLES)) {
        test(`credentials ${table}: each replaced whole and alone in every writing, the words beside it kept, under MASK and OFF`, async () => {
          noFaults(await credentialFaults((key) => readCases(rows, key), ['read', 'readmask'], 'read'));
        });
      }

      test('credentials named like the settings beside them replaced whole in every writing, under MASK and OFF', async () => {
        noFaults(await credentialFaults(KEY_CASES, ['keys', 'keysmask'], 'keys'));
      });

      for (const [what, key, settings, texts] of [
        ['settings that measure or switch a credential, and the scheme words of headers,', 'read', MEASURE_SETTINGS, MEASURE_TEXTS],
        ['keys that name what they identify and settings named like credentials', 'keys', KEY_SETTINGS, KEY_TEXTS],
      ]) {
        test(`${what} kept as written where they stand, under MASK and OFF`, async () => {
          const cases = [key, `${key}mask`].flatMap((k) => settingCases(k, settings, texts)).flatMap((c) => Object.keys(ERROR_PLACES).map((place) => ({ ...c, args: { ...c.args, place } })));
          const faults = [];
          await byConnection(cases, (c, outcome) => faults.push(...callFaults(c, c.args.place, c.expected, outcome)));
          noFaults(faults);
        });
      }

      test('a result that is no error is as the policy leaves it, its values as written', async () => {
        const names = Object.keys(NAMED_CREDENTIALS).slice(0, 5);
        const raw = `${ORDER}${names.map((name) => `${name}=${ENVIRONMENT[name]}`).join(' ')}`;
        for (const key of ['py', 'pymask', 'pyblock', 'pydetect']) {
          const { result, event } = await connected.callAmong({ name: `${key}__environment`, arguments: { names, place: 'result' } });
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
        const masked = await failedCall('pymask', 'query', { name: 'SERVICE_TOKEN', width: 60, place: 'raise' });
        assert.equal(masked.result.isError, true);
        assert.match(resultText(masked.result), /^Upstream pymask failed: .* token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
        assert.match(masked.event.errorSummary, / token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
        assert.equal(masked.logged.length, 1);
        assert.match(masked.logged[0], / token=\[REDACTED\]&card=\[CREDIT_CARD\]$/);
      });

      test('no credential stands in clear in any reading of standard error or of the client texts', () => {
        const faults = [];
        const note = (text, found) => found.length > 0 && faults.push(`${shown(text)} holds ${JSON.stringify(found)}`);
        for (const line of sidecar.lines) {
          // (An audit line is read decoded, as its event.)
          if (line.startsWith(AUDIT_MARKER)) continue;
          const key = /^\[upstream ([^\]]+)\] /.exec(line)?.[1];
          // (A connection's upstream knows its own environment only; the sidecar's own lines are judged against all.)
          note(line, key in IN_CLEAR ? IN_CLEAR[key](line) : inClearAnywhere(line));
        }
        for (const event of sidecar.auditEvents()) {
          for (const field of AUDIT_TEXTS) note(event[field], IN_CLEAR[event.connectionKey](event[field] ?? ''));
        }
        for (const [key, text] of clientTexts) note(text, IN_CLEAR[key](text));
        noFaults(faults);
      });
    });
  }
});

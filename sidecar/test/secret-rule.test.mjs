// Which values of a connection's environment are secrets, and which parts of
// a value are secrets on their own: each credential read where its value's
// own form ends it, and settings kept, on both sides at once; then the
// environments of real MCP servers and applications as their READMEs, .env
// examples, compose files and CI workflows write them.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { environmentSecrets } from '../lib/secret-rule.mjs';
import { FIXTURES_DIR } from './support.mjs';

const base64 = (text) => Buffer.from(text).toString('base64');
const sorted = (texts) => JSON.stringify([...new Set(texts)].sort());

// Variable, value, and the credentials the value holds: the secrets are the
// value and those, exactly (nothing more of the value, nothing less).
const CREDENTIALS = [
  // Named a credential: the name's own head is the credential word, whatever
  // measure word qualifies it; a value that does not look like a token.
  ['JWT_REFRESH_SECRET', 'correct-horse-battery-staple', []],
  ['REFRESH_TOKEN', 'cisco123', []],
  ['REFRESH_TOKEN_SECRET', 'Winter2024!', []],
  ['ENABLE_PASSWORD', 'enable-cisco', []],
  ['MS_PASSWORD', 'Spring2025?', []],
  ['MS_CLIENT_SECRET', 'tenant-sesame', []],
  ['SEC_API_KEY', 'horse-staple', []],
  ['MASTER_KEY', 'open sesame', []],
  ['ENCRYPTION_KEY', 'blue-moon-rising', []],
  ['SIGNING_KEY', 'signature-words', []],
  ['LICENSE_KEY', 'ACME-PRO', []],
  ['ACCESS_KEY', 'door-opener', []],
  ['PRIVATE_KEY', 'guarded-words', []],
  ['SECRET_KEY', 'django-insecure', []],
  ['APP_KEY', 'laravel-words', []],
  ['FERNET_KEY', 'fernet-words', []],
  ['KEY', 'env-secret', []],
  // A Base64 key that starts with "/" is no path.
  ['SECRET_KEY_2', '/k3J9xAb+QzLm2Wp8Rt5YvNc7HdGfKe1SaUoIxTzBqMn4ab', []],
  // A ";" list: to the ";", "=", "#" and "&" inside kept, {…} and "…" quoting.
  ['SQL_CONNECTION_STRING', 'Server=db;Database=app;User Id=sa;Password=Xy7=Tq9!k;', ['Xy7=Tq9!k']],
  ['ADO_HASH', 'Server=db;Password=P@ss#w0rd2024;', ['P@ss#w0rd2024']],
  ['ADO_AMPERSAND', 'Server=db;Password=Tr0ub4dor&3;', ['Tr0ub4dor&3']],
  ['ADO_BRACED', 'Server=db;Password={pa;ss};Database=x', ['{pa;ss}', 'pa;ss']],
  ['ADO_QUOTED', 'Server=db;Password="pa;ss word";Database=x', ['"pa;ss word"', 'pa;ss word']],
  ['DB_CONN', "Host=db;Password='my pass';Port=5432", ["'my pass'", 'my pass']],
  ['JDBC_URL', 'jdbc:sqlserver://db:1433;databaseName=crm;user=sa;password=Jd8c!pw;encrypt=true', ['Jd8c!pw']],
  // Azure's keys end with Base64 padding, which starts no pair.
  ['SERVICE_BUS', 'Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=RootManageSharedAccessKey;SharedAccessKey=Abc123Def456Ghi789Jkl012Mno345Pqr678Stu90v=;', ['Abc123Def456Ghi789Jkl012Mno345Pqr678Stu90v=']],
  ['EVENT_HUBS', 'Endpoint=sb://ev.servicebus.windows.net/;SharedAccessKeyName=send;SharedAccessKey=Qm9vdHN0cmFwS2V5Rm9yRXZlbnRIdWJzMDEyMzQ1Njc4OQ==;EntityPath=audit', ['Qm9vdHN0cmFwS2V5Rm9yRXZlbnRIdWJzMDEyMzQ1Njc4OQ==']],
  ['IOT_HUB', 'HostName=hub.azure-devices.net;SharedAccessKeyName=iothubowner;SharedAccessKey=SW9USHViT3duZXJLZXlGb3JUZXN0cw==', ['SW9USHViT3duZXJLZXlGb3JUZXN0cw==']],
  ['SIGNALR', 'Endpoint=https://mcp.service.signalr.net;AccessKey=U2lnbmFsUkFjY2Vzc0tleUZvclRlc3Q=;Version=1.0;', ['U2lnbmFsUkFjY2Vzc0tleUZvclRlc3Q=']],
  // A space-parted list: flags, -D properties and libpq's pairs to white space.
  ['TOOL_ARGS', '--host=db --user=app --password=Zx9!kLm4 --verbose', ['Zx9!kLm4']],
  ['JAVA_OPTS', '-Dspring.datasource.password=Spr1ngPw -Xmx512m', ['Spr1ngPw']],
  ['MAVEN_OPTS', '-Dgpg.passphrase=GpgPass1 -B', ['GpgPass1']],
  ['PG_DSN', 'host=db port=5432 user=app password=Lq8#vRt2 sslmode=require', ['Lq8#vRt2']],
  ['PG_QUOTED', "host=db password='two words' sslmode=require", ["'two words'", 'two words']],
  ['SERVER_ARGS', '--verbose --api-key hunter22 --port 8080', ['hunter22']],
  ['CURL_OPTS', '-s -u alice:wonder1and -H Accept:json', ['wonder1and']],
  ['JAAS_CONFIG', 'org.example.PlainLoginModule required username="alice" password="alice-secret";', ['"alice-secret"', 'alice-secret']],
  // Tools' own password flags and .netrc lines.
  ['MYSQL_ARGS', '-uroot -pS3cretPw', ['S3cretPw']],
  ['SSH_COMMAND', 'sshpass -p hunter2x ssh deploy@host', ['hunter2x']],
  ['REDIS_COMMAND', 'redis-cli -a Redispw9 -h cache', ['Redispw9']],
  ['NETRC', 'machine nexus.example.com login deploy password NetrcPw77', ['NetrcPw77']],
  ['GITLAB_NETRC', 'machine gitlab.com login oauth2 password glpat-AbCdEf123456GhIjKl', ['glpat-AbCdEf123456GhIjKl']],
  // JSON, whole or after a prefix: each member judged by its own name.
  ['CFG', 'cfg={"password":"JsonInPw9"}', ['JsonInPw9']],
  ['DB_JSON', '{"user": "app", "password": "hunter22", "port": 5432}', ['hunter22']],
  ['OPENAPI_MCP_HEADERS', '{"Authorization":"Bearer ntn_SemR9Q8aEpCNIb6eBY2rULTyUCz5DQ","Notion-Version":"2022-06-28"}', ['Bearer ntn_SemR9Q8aEpCNIb6eBY2rULTyUCz5DQ', 'ntn_SemR9Q8aEpCNIb6eBY2rULTyUCz5DQ']],
  // A query, a comma list (percent-decoded) and a URL's user information.
  ['CALLBACK_URL', 'https://hooks.example/cb?id=7&access_token=abc123&token_type=bearer&api_key_id=k1', ['abc123']],
  ['NESTED_URL', 'url=https://h/?token=Tk9zzz&x=1', ['Tk9zzz']],
  ['OTEL_EXPORTER_OTLP_HEADERS', `Authorization=Basic%20${base64('svc:Otel-pw7')}`, [`Basic%20${base64('svc:Otel-pw7')}`, `Basic ${base64('svc:Otel-pw7')}`, base64('svc:Otel-pw7')]],
  ['OTEL_HEADERS_SPACED', `Authorization=Basic ${base64('svc:Otel-pw8')}`, [`Basic ${base64('svc:Otel-pw8')}`, base64('svc:Otel-pw8')]],
  ['OTEL_HONEYCOMB', 'x-honeycomb-team=hcaik_01hq8y7k2m3n4p5q6r7s8t9v0w,x-honeycomb-dataset=mcp', ['hcaik_01hq8y7k2m3n4p5q6r7s8t9v0w']],
  ['OTEL_NEW_RELIC', 'api-key=NRAK-ABCDEFGHIJ0123456789KLMNOP,other=1', ['NRAK-ABCDEFGHIJ0123456789KLMNOP']],
  ['DATABASE_URL', 'postgres://app:p%40ss@db/app', ['p%40ss', 'p@ss']],
  ['MONGODB_URI', 'mongodb://app:Mongo-pw1@db/app?authSource=admin&authMechanism=SCRAM-SHA-256', ['Mongo-pw1']],
  // A scheme's token, a header line's value, a user:password compound.
  ['EXTRA_HEADERS', 'Authorization: Bearer ghp_EHwmwCafHMQlSgb1cr31DWEizaCIQ6wF21e3', ['Bearer ghp_EHwmwCafHMQlSgb1cr31DWEizaCIQ6wF21e3', 'ghp_EHwmwCafHMQlSgb1cr31DWEizaCIQ6wF21e3']],
  ['HEADER_LINES', 'X-Api-Key: kx-Apikey-77\nAccept: application/json', ['kx-Apikey-77']],
  // A header line's or a flag's name that gives way to a record's key, with
  // a value that reads as issued: the value decides there too.
  ['HEADER_LINES_ISSUED', 'X-Project-Key: Kf83-x9Qm-Lp27-Vw04\nAccept: application/json', ['Kf83-x9Qm-Lp27-Vw04']],
  ['SERVER_ARGS_ISSUED', '--partition-key 5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098 --verbose', ['5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098']],
  ['AUTHORIZATION', 'Bearer tok-1', ['tok-1']],
  ['authorization', 'Token abcdef', ['abcdef']],
  ['MILVUS_TOKEN', 'root:Milvus', ['Milvus']],
  ['NEO4J_AUTH', 'neo4j/Neo4jPw88', ['Neo4jPw88']],
  // A token that its look makes one, wherever it stands in a value.
  ['DEPLOY_ARGS', 'deploy --to prod ghp_Yn06r52Xco0ZWrC0swMt1cxWrdjWd1Mx5MSI', ['ghp_Yn06r52Xco0ZWrC0swMt1cxWrdjWd1Mx5MSI']],
  ['WEBHOOK', 'post to https://hooks.example/services/T0/B0/a1b2c3d4e5f6g7h8i9j0k1l2 daily', ['https://hooks.example/services/T0/B0/a1b2c3d4e5f6g7h8i9j0k1l2']],
  // Keys for what a service issues keys for (a stream, an event, a topic, a
  // product, a workspace): credentials, however they are written.
  ['YOUTUBE_STREAM_KEY', 'a1b2-c3d4-e5f6-g7h8-i9j0', []],
  ['INNGEST_EVENT_KEY', 'local', []],
  ['EVENTGRID_TOPIC_KEY', 'Zq8vN2pLr5TxK9mWc3Hj7YbF1sDg4QaE6uVo0iRkXyM=', []],
  ['WINDOWS_PRODUCT_KEY', 'VK7JG-NPHTM-C97JM-9MPGT-3V66T', []],
  ['AZURE_SEARCH_KEY', 'bF3kR8nQ2wX7vL5pT9mZ4cY6hJ1sD0gA', []],
  ['LOG_ANALYTICS_WORKSPACE_KEY', 'pL0qW9eR8tY7uI6oP5aS4dF3gH2jK1lZxC+vB/nM==', []],
  ['COGNITIVE_RESOURCE_KEY', '9f8e7d6c5b4a39281706f5e4d3c2b1a0', []],
  ['COSMOS_PRIMARY_KEY', 'C2y6yDjf5R+ob0N8A7Cgv30VRDJIWEHLM+4QDU5DE2nQ9nDuVTqobD4b8mGGyPMbIZnqyMsEcaGQy67XIw/Jw==', []],
  ['REDIS_KEY', 'hunter-cache-22', []],
  ['APP_CONFIG_KEY', 'conf-words', []],
  // A name that would give way to a record's key or a measure, with a value
  // that reads as issued: the value decides.
  ['PROJECT_KEY', '5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098', []],
  ['PARTITION_KEY', 'Xk4&b1rd9Qz', []],
  ['API_KEY_ID', 'Kf83-x9Qm-Lp27-Vw04', []],
  ['SECRET_ID', '6a1f9e3c-4b7d-4e2a-9c8f-1d2e3f4a5b6c', []],
  ['SECRET_ID_PROD', 'approle-words', []],
  // "auth" as the name's last word, or before an environment suffix.
  ['AUTH', 'admin:Hunter22', ['Hunter22']],
  ['BASIC_AUTH', 'ops:Gate-keeper1', ['Gate-keeper1']],
  ['PROXY_AUTH_PROD', 'proxy-words', []],
  // A password with a line break or blanks after it: trimmed too.
  ['DB_PASSWORD', 'Crlf-Pass-9\r', ['Crlf-Pass-9']],
  ['ADMIN_PASSWORD', '  spaced out pw ', ['spaced out pw']],
  // A Base64 password that starts with "/" is no path; a path with a UUID is.
  ['DB_PASSWORD_2', '/k3L+9mQ2pR7', []],
  ['POSTGRES_PASSWORD', '/Qz9xWv2Lm8K', []],
  // A ";" list's value runs to its ";", whatever it holds.
  ['ADO_DASH', 'Server=db;Password=Fun -times 99;Database=x', ['Fun -times 99']],
  ['ADO_START', 'Password=Fun -times 99;', ['Fun -times 99']],
  ['ADO_LAST', 'Server=db;Password=my pass word', ['my pass word']],
  // An assignment before a command: to the white space.
  ['PSQL_COMMAND', 'PGPASSWORD=PsqlPw7 psql -h db', ['PsqlPw7']],
  // A Java property's escaped "=" (a JAAS line in a properties file).
  ['KAFKA_PROPERTIES', 'sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username\\="alice" password\\="Kafka-pw9";', ['"Kafka-pw9"', 'Kafka-pw9']],
  // Quotes quote only where they close before a separator; padding starts no pair.
  ['ADO_INNER_QUOTE', 'Server=db;Password="Pa"ss9";Database=x', ['"Pa"ss9"', 'Pa"ss9']],
  ['ADO_QUOTE_IN_VALUE', "Server=db;Password=it's-9x;Database=x", ["it's-9x"]],
  ['LIBPQ_UNCLOSED', "host=db password='open sslmode=require", ["'open"]],
  ['PADDED_FIRST', 'token=cGFzcw==&scope=read', ['cGFzcw==']],
  ['PADDED_LIST', 'Server=db;AccountKey=a1B2c3==;Database=x', ['a1B2c3==']],
  ['PADDED_VALUE', 'key=dXNlcjpwdw=x', ['dXNlcjpwdw=x']],
];

// Variable and value: settings, kept as written whatever their names say.
const SETTINGS = [
  // A measure word after the credential, or a count before it.
  ['TOKEN_REFRESH_MARGIN', '60'], ['JWT_REFRESH_EXPIRES_IN', '7d'], ['REFRESH_TOKEN_TTL_DAYS', '30'], ['KEY_ROTATION_DAYS', '90'],
  ['MAX_TOKENS', '4096'], ['API_KEY_VERSION', '2'], ['AUTH_ENABLED', 'true'], ['CONTEXT_WINDOW_TOKENS', '128000'],
  // Keys that name what they identify.
  ['PROJECT_KEY', 'MCP'], ['JIRA_PROJECT_KEY', 'OPS'], ['JIRA_ISSUE_KEY', 'OPS-1024'], ['CONFLUENCE_SPACE_KEY', 'DOCS'],
  ['SQS_ROUTING_KEY', 'orders'], ['PARTITION_KEY', 'pk'], ['SORT_KEY', 'sk'], ['PRIMARY_KEY', 'id'], ['DYNAMODB_HASH_KEY', 'userId'],
  ['S3_KEY', 'data/report.csv'], ['CACHE_KEY', 'default'], ['GROUP_KEY', 'region'], ['KMS_KEY_ARN', 'arn:aws:kms:us-east-1:123456789012:key/mrk-1'],
  ['KMS_KEY_ALIAS', 'alias/mcp-prod'], ['JIRA_PROJECT_KEY_PATTERN', '^[A-Z0-9][A-Z0-9_]*$'], ['LANGFUSE_FANOUT_TRACE_DESTINATION_KEYS', 'eu,us,jp'],
  // A credential's kind, place, flow or cookie attribute; a class's name.
  ['COOKIE_SAMESITE', 'lax'], ['SESSION_COOKIE_SAMESITE', 'Strict'], ['REDIS_ENTRAID_AUTH_FLOW', 'default_credential'],
  ['FASTMCP_SERVER_AUTH', 'fastmcp.server.auth.providers.azure.AzureProvider'], ['JWT_AUD', 'authenticated'], ['TOKEN_CACHE', 'memory'],
  // JSON settings: each member judged by its own name.
  ['DYNAMODB_TABLES', '[{"name":"users","partitionKey":"id","sortKey":"createdAt"}]'], ['SEARCH_FIELDS', '{"keys":["name","email"]}'],
  // Ordinary values that hold no credential.
  ['DEBUG', '*'], ['DISPLAY', ':0'], ['RUST_LOG', 'info,hyper=warn'], ['NODE_OPTIONS', '--max-old-space-size=4096 --require ./t.js'],
  ['MOTD', 'Bearer of good news'], ['STATUS_TEXT', 'Token refresh failed'], ['DB', 'hunter2'], ['PWD', '/srv/app'],
  ['AUTH_HEADER_SCHEME', 'Basic'], ['TOKEN_PREFIX', 'Bearer'],
  ['HEADER_LINES_RECORD', 'X-Project-Key: OPS\nAccept: application/json'], ['SERVER_ARGS_RECORD', '--partition-key pk --verbose'],
  // A record's key, written as a person writes it, under any word before "key".
  ['EPIC_KEY', 'OPS-7'], ['PARENT_KEY', 'OPS-1'], ['ROW_KEY', 'createdAt'], ['COLUMN_KEY', 'email'], ['TAG_KEY', 'team'],
  ['PROJECT_KEY_2', 'data/report.csv'], ['FIELD_KEY', 'customfield_10011'],
  // Where a credential goes, and what prints one.
  ['API_KEY_IN', 'header'], ['AUTH_API_KEY_IN', 'query'], ['TOKEN_IN', 'cookie'],
  ['GITLAB_OAUTH_TOKEN_SCRIPT', 'coder external-auth access-token gitlab'], ['GH_TOKEN_COMMAND', 'gh auth token'],
  // "auth" before another word is a namespace.
  ['AUTH_GITHUB_ALLOWED_ORGANIZATIONS', 'acme'], ['AUTH_OIDC_CHECKS', 'state'], ['AUTH_PROVIDER', 'github'],
  // No letter or digit: a separator or a sign.
  ['KEY_SEPARATOR', ':'], ['TOKEN_DELIMITER', '.'], ['PASSWORD_MASK', '****'], ['SECRET_JOINER', ' - '],
  // A variable's name a tool fills in.
  ['NPM_TOKEN', '${NPM_TOKEN}'], ['NPMRC_LINE', '_authToken=${NPM_TOKEN}'], ['API_KEY', '$OPENAI_API_KEY'],
  // Keys of Azure's and the like: the value decides under "primary".
  ['PRIMARY_KEY_COLUMN', 'id'],
  // Paths whose parts read as names.
  ['PASSWORD_FILE', '/run/secrets/db_password'], ['SECRET_KEY_FILE', '/srv/keys/5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098.pem'],
];

test('each credential is a secret with what it holds, read where its form ends it; settings are kept', () => {
  const wrong = [];
  for (const [name, value, held] of CREDENTIALS) {
    const found = environmentSecrets(name, value);
    if (sorted(found) !== sorted([value.trim() || value, ...held])) wrong.push({ name, value, expected: [value.trim() || value, ...held], found });
  }
  for (const [name, value] of SETTINGS) {
    const found = environmentSecrets(name, value);
    if (found.length > 0) wrong.push({ name, value, expected: [], found });
  }
  assert.deepEqual(wrong, []);
});

test('a scheme word is never a secret on its own, and Base64 padding ends no value early', () => {
  // 500 user:password pairs of every length, behind the scheme written as
  // an OpenTelemetry header list writes it, under a credential's key and
  // under another.
  let seed = 11;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&*+-.:;=?@_~';
  const word = () => Array.from({ length: 1 + (next() % 24) }, () => letters[next() % letters.length]).join('');
  const wrong = [];
  for (let k = 0; k < 500; k++) {
    const token = base64(`${word()}:${word()}`);
    for (const written of [`Authorization=Basic%20${token}`, `Authorization=Basic ${token}`, `x-auth=Basic ${token},x-dataset=mcp`]) {
      const found = environmentSecrets('OTEL_EXPORTER_OTLP_HEADERS', written);
      if (!found.includes(token) || found.some((secret) => /^(?:basic|bearer|token)$/i.test(secret) || (token.startsWith(secret) && secret !== token))) {
        wrong.push({ written, found });
      }
    }
  }
  assert.deepEqual(wrong, []);
});

// The environments of 42 public projects (most of them MCP servers, the
// rest self-hosted applications), each variable labelled a credential or a
// setting as a careful reader of its source calls it, with the credentials a
// value holds inside it.
const REAL = readFileSync(join(FIXTURES_DIR, 'environments.jsonl'), 'utf8')
  .split('\n')
  .filter((line) => line !== '')
  .map((line) => JSON.parse(line));
// Identifiers whose look is a credential's (an OAuth client's or app's id,
// a public key shipped to browsers, a key's id): the value alone is replaced
// where it stands whole, and no word around it is lost.
const IDENTIFIERS_TAKEN_BY_LOOK = new Set([
  ...['FIGMA_FILE_KEY', 'OAUTH_CLIENT_ID', 'GOOGLE_CLIENT_ID', 'GITLAB_OAUTH_CLIENT_ID', 'GITLAB_OAUTH_APP_ID', 'SALESFORCE_CLIENT_ID'],
  ...['RAZORPAY_KEY_ID', 'NEXT_PUBLIC_POSTHOG_KEY', 'NEXT_PUBLIC_TURNSTILE_SITE_KEY'],
]);
// The rows a reader could argue either way, as the table marks them: an
// account's id used as a Basic user (taken by its look), public keys and
// tokens (taken as credentials).
const BORDERLINE = ['LANGFUSE_PUBLIC_KEY', 'RUM_PUBLIC_TOKEN', 'TWILIO_ACCOUNT_SID'];

test('real environments: every credential is a secret and every setting is kept', () => {
  assert.equal(REAL.length, 724);
  assert.deepEqual(REAL.filter((row) => row.borderline).map((row) => row.name).sort(), BORDERLINE);
  const wrong = [];
  for (const { name, value, label, borderline } of REAL) {
    const found = environmentSecrets(name, value);
    if (label === 'credential' && !found.includes(value)) wrong.push({ name, value, label, found });
    const byLook = IDENTIFIERS_TAKEN_BY_LOOK.has(name) || borderline;
    if (label === 'setting' && found.length > 0 && !(byLook && sorted(found) === sorted([value]))) wrong.push({ name, value, label, found });
  }
  assert.deepEqual(wrong, []);
});

test('real environments: each credential a value holds is a secret on its own', () => {
  const wrong = [];
  for (const { name, value, inner } of REAL) {
    const found = environmentSecrets(name, value);
    for (const credential of inner) if (!found.includes(credential)) wrong.push({ name, value, credential, found });
  }
  assert.deepEqual(wrong, []);
  assert.equal(REAL.filter((row) => row.inner.length > 0).length, 14);
});

test('real environments: a credential held inside a value is a secret on its own', () => {
  const held = (name) => {
    const row = REAL.find((r) => r.name === name);
    return environmentSecrets(row.name, row.value).filter((secret) => secret !== row.value);
  };
  assert.deepEqual(held('MYSQL_CONNECTION_STRING'), ['hunter2']);
  assert.deepEqual(held('OAUTH_DATABASE_URL'), ['npg_OgKy23jKD9Wa']);
  assert.deepEqual(held('AIRFLOW__CORE__SQL_ALCHEMY_CONN'), ['letmein']);
  assert.deepEqual(held('MILVUS_TOKEN'), ['Milvus']);
  assert.ok(held('OTEL_EXPORTER_OTLP_HEADERS').some((secret) => /^[A-Za-z0-9+/]+=*$/.test(secret)));
  assert.ok(held('OPENAPI_MCP_HEADERS').some((secret) => secret.startsWith('ntn_')));
});

// ---------------------------------------------------------------------------
// The forms tools write credentials in, each read by its own reader (see
// secret-readers.test.mjs), through the whole rule: variable, value, and
// exactly the credentials it holds (null: none, and the value is a setting).
const DISCORD_TOKEN = 'kP3xq9Lm2Vb7Rt4Yz8Nc1Df6Gh0Jk5Lq2Ws9Ex4Rc7Tv1Yb3Un8Im6Ko0Pl5Aq2Sw9De7';
const TEAMS_GROUP = '8f2c1a3e-5b7d-4e9f-a1c3-2d4e6f8a0b1c@72f988bf-86f1-41af-91ab-2d7cd011db47';
const TELEGRAM_TOKEN = 'AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw';
const GOOGLE_KEY = 'AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI';
const GOOGLE_TOKEN = 'q7Wm2Xr9Tn4Kb8Lp3Vc6Zs1Hd5Fg0Jy-Ae2Ri7Uo4Pl9Mk3';
const FORMS = [
  // Command lines: tools' own password options, quoted values whole, an
  // assignment before the command.
  ['DB_COMMAND', 'sqlcmd -S db -U sa -P SqlPw12 -Q "select 1"', ['SqlPw12']],
  ['REGISTRY_LOGIN', 'docker login -u deploy -p RegistryPw18 registry.example.com', ['RegistryPw18']],
  ['FTP_COMMAND', 'lftp -u deploy,LftpPw24 sftp://files.example.com', ['LftpPw24']],
  ['SMB_COMMAND', "smbclient //fs/share -U 'CORP\\deploy%SmbPw26' -c ls", ['SmbPw26']],
  ['KEY_COMMAND', 'openssl rsa -in k.pem -passin pass:KeyPw34 -out plain.pem', ['KeyPw34']],
  ['GPG_ARGS', '--batch --passphrase "correct horse battery staple"', ['correct horse battery staple']],
  ['PS_COMMAND', 'Connect-Thing -Password PsPw44 -ApiKey PsKey45', ['PsPw44', 'PsKey45']],
  ['SSH_COMMAND', 'sshpass -p hunter2x ssh -p 2222 deploy@host', ['hunter2x']],
  ['PSQL_COMMAND', 'PGPASSWORD=PsqlPw7 psql -h db', ['PsqlPw7']],
  // .npmrc lines: a token, a Base64 password and user:password (with the
  // password they spell); a value filled in from the environment holds none.
  ['NPMRC', '//npm.pkg.example.com/:_authToken=5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098', ['5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098']],
  ['NPM_CONFIG', `registry=https://r.example.com/\n//r.example.com/:_password=${base64('NpmPass2')}\n//r.example.com/:username=deploy`, [base64('NpmPass2'), 'NpmPass2']],
  ['NPMRC_AUTH', `//r.example.com/:_auth=${base64('deploy:NpmPass3')}`, [base64('deploy:NpmPass3'), 'NpmPass3']],
  ['NPMRC_CI', '//npm.pkg.example.com/:_authToken=${NPM_TOKEN}', null],
  // Connect strings: Go's MySQL data source names, Oracle's, alone or as a
  // word of a command line.
  ['MYSQL_DSN', 'app:GoDsnPw9@tcp(db:3306)/app', ['GoDsnPw9']],
  ['MYSQL_DSN_PARAMS', 'app:GoDsnPw9@tcp(db:3306)/app?parseTime=true', ['GoDsnPw9']],
  ['MYSQL_SOCKET_DSN', 'app:Sock8@unix(/run/mysqld/mysqld.sock)/app', ['Sock8']],
  ['MYSQL_LOCAL_DSN', 'root:Local7@/appdb', ['Local7']],
  ['ORACLE_CONNECT', 'hr/Summer2024!@//db.internal:1521/XEPDB1', ['Summer2024!']],
  ['ORACLE_HOST_CONNECT', 'scott/Tiger9@db.corp:1521/ORCLPDB1', ['Tiger9']],
  ['SQLPLUS_COMMAND', 'sqlplus hr/Summer2024!@//db:1521/XE', ['Summer2024!']],
  // A property listing login:password items.
  ['JAVA_MAIL_OPTS', '-Dmail.users=ops@localhost:482913', ['482913']],
  ['GREENMAIL_OPTS', '-Dgreenmail.setup.test.all -Dgreenmail.users=foo:pwd1@bar.com,baz:pwd2@bar.com', ['pwd1', 'pwd2']],
  ['MAIL_OPTS', '-Dmail.users.file=/etc/mail/users.txt', null],
  // A password file's lines: the last field alone, under a credential's
  // name too (no user:password pair of the host and the rest).
  ['PGPASS', 'db.internal:5432:*:svc:PgPass9', ['PgPass9']],
  ['DB_CREDENTIALS', 'db1:5432:app:svc:PgOne6\ndb2:6432:*:svc:PgTwo5', ['PgOne6', 'PgTwo5']],
  ['PG_LINE', '*:*:*:postgres:PgStar8', ['PgStar8']],
  // Chat webhooks' URLs (held whole by their look): their tokens on their
  // own; Google Chat's key and token are its query's.
  ['DISCORD_WEBHOOK_URL', `https://discord.com/api/webhooks/1234567890123456789/${DISCORD_TOKEN}`, [DISCORD_TOKEN]],
  ['SLACK_WEBHOOK', 'https://hooks.slack.com/services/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', ['Wq3xV9kLm2Rt7Yp4Zs8Nb1Cd']],
  [
    'TEAMS_WEBHOOK',
    `https://contoso.webhook.office.com/webhookb2/${TEAMS_GROUP}/IncomingWebhook/3e5a7c9b1d2f4a6c8e0b2d4f6a8c0e1f/9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d`,
    [TEAMS_GROUP, '3e5a7c9b1d2f4a6c8e0b2d4f6a8c0e1f', '9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d'],
  ],
  ['MATTERMOST_HOOK', 'https://mm.example.com/hooks/3y6pnjt8xfbo7ja1r7f1zcjkpy', ['3y6pnjt8xfbo7ja1r7f1zcjkpy']],
  ['TELEGRAM_SEND_URL', `https://api.telegram.org/bot123456789:${TELEGRAM_TOKEN}/sendMessage`, [`123456789:${TELEGRAM_TOKEN}`, TELEGRAM_TOKEN]],
  [
    'GOOGLE_CHAT_WEBHOOK',
    `https://chat.googleapis.com/v1/spaces/AAAAx1bC2dE/messages?key=${GOOGLE_KEY}&token=${GOOGLE_TOKEN}%3D`,
    [GOOGLE_KEY, `${GOOGLE_TOKEN}%3D`, `${GOOGLE_TOKEN}=`],
  ],
];

test('each form a tool writes a credential in holds that credential alone', () => {
  const wrong = [];
  for (const [name, value, held] of FORMS) {
    // (null: the value holds no credential, and is a setting.)
    const expected = held === null ? [] : [value, ...held];
    const found = environmentSecrets(name, value);
    if (sorted(found) !== sorted(expected)) wrong.push({ name, value, expected, found });
  }
  assert.deepEqual(wrong, []);
});

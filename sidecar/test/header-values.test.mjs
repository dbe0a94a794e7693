// A header's value is kept as written only where it reads as a setting (a
// word, a small number, a version, a date, a media type, a language tag, a
// region, a list of those with their parameters, directives, a user agent, a
// host or a URL without user information); any other value is a secret
// whatever the header's name, and so is a value the environment rule calls
// one by the header's name.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HOSTILE_VALUES } from './hostile-texts.mjs';
import { emptyProjection, HANG_MS } from './support.mjs';
import { projectionSecrets, validateProjection } from '../lib/frames.mjs';
import { readsAsHeaderSetting } from '../lib/header-values.mjs';

// What a header's value is: a setting, kept as written; a secret by its form,
// whatever the name; or a setting's form under a name that names a credential.
const SETTING = 'setting';
const SECRET = 'secret';
const NAMED = 'named';

// Header name, value, what it is.
const HEADERS = [
  ['X-Api-Version', '2024-10-01', SETTING],
  ['Notion-Version', '2022-06-28', SETTING],
  ['anthropic-version', '2023-06-01', SETTING],
  ['Accept', 'application/json, text/event-stream', SETTING],
  ['Accept', 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8', SETTING],
  ['Content-Type', 'application/json; charset=utf-8', SETTING],
  ['Content-Type', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', SETTING],
  ['Accept-Language', 'ja,en-US;q=0.9', SETTING],
  ['Accept-Language', 'zh-Hant-TW, zh;q=0.8, *;q=0.5', SETTING],
  ['Accept-Encoding', 'gzip, deflate, br', SETTING],
  ['User-Agent', 'halvix-test/1.2.3 (linux)', SETTING],
  ['User-Agent', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36', SETTING],
  ['Sec-CH-UA', '"Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"', SETTING],
  ['X-Region', 'eu', SETTING],
  ['X-Region', 'us-east-1', SETTING],
  ['X-Tenant', 'acme-corp', SETTING],
  ['X-Request-Source', 'mcp-gateway', SETTING],
  ['X-Timezone', 'Asia/Tokyo', SETTING],
  ['X-Model', 'claude-3-5-sonnet-20241022', SETTING],
  ['X-Model', 'gpt-4o-mini', SETTING],
  ['OpenAI-Beta', 'assistants=v2', SETTING],
  ['Prefer', 'return=minimal', SETTING],
  ['Cache-Control', 'no-cache, max-age=0', SETTING],
  ['Cache-Control', 'max-age=86400, must-revalidate', SETTING],
  ['Keep-Alive', 'timeout=5, max=1000', SETTING],
  ['X-Debug', 'true', SETTING],
  ['X-Max-Retries', '3', SETTING],
  ['DNT', '1', SETTING],
  ['X-Feature-Flags', 'beta-search new-ui', SETTING],
  ['If-Modified-Since', 'Wed, 21 Oct 2015 07:28:00 GMT', SETTING],
  ['X-Request-Time', '2024-10-01T12:00:00.123+09:00', SETTING],
  ['X-Forwarded-Proto', 'https', SETTING],
  ['X-Forwarded-For', '203.0.113.7', SETTING],
  ['Forwarded', 'for=192.0.2.60;proto=http;by=203.0.113.43', SETTING],
  ['X-Forwarded-Host', 'api.example.com:8443', SETTING],
  ['Origin', 'https://example.com/app', SETTING],
  ['Referer', 'http://127.0.0.1:8080/mcp/?view=list&page=2#top', SETTING],
  ['X-Empty', '', SETTING],
  // Credentials under names that name none.
  ['X-Metabase-Session', '550e8400-e29b-41d4-a716-446655440000', SECRET],
  ['X-Device', '{550E8400-E29B-41D4-A716-446655440000}', SECRET],
  ['X-License', 'WXYZ-4K7P-9QLM-2RTV', SECRET],
  ['X-License', 'QWRT-ZXCV-PLMK-NBGH', SECRET],
  ['X-Session', 'Kf83-xQ9v-Lm27-pZ4c', SECRET],
  ['X-Client', '9f8e7d6c5b4a39281706f5e4d3c2b1a0', SECRET],
  ['X-Customer', 'cus_Q8x2Lm4Np7', SECRET],
  ['X-Device', 'x7Kp2', SECRET],
  ['X-Sid', 'Zm9vYmFy', SECRET],
  ['X-Login', 'Summer2024!', SECRET],
  ['X-Login', 'Summer2024', SECRET],
  ['X-Code', '48213', SECRET],
  ['X-Hook', 'https://hooks.example.com/services/T0A1B2C3/B4D5E6F7/Xy9Zk3Lm8Np2Qr5St7Uv1W', SECRET],
  ['X-Upstream', 'https://bot:orchid@hooks.example.com/', SECRET],
  ['Referer', 'https://app.example.com/?session=550e8400-e29b-41d4-a716-446655440000', SECRET],
  ['X-Context', 'en-US, 550e8400-e29b-41d4-a716-446655440000', SECRET],
  ['X-Context', 'region=eu; session=Kf83-xQ9v-Lm27-pZ4c', SECRET],
  ['X-Context', 'region=eu, build=48213977', SECRET],
  ['X-Date', '2024-13-45', SECRET],
  // A setting's form under a credential's name: a secret by its name.
  ['X-Workspace-Key', 'orchid-lantern', NAMED],
  ['X-Api-Key', 'acme', NAMED],
  ['X-Session-Token', 'mcp-gateway', NAMED],
];

test('a header value reads as a setting only in a setting\'s form', () => {
  const wrong = HEADERS.filter(([, value, kind]) => readsAsHeaderSetting(value) !== (kind !== SECRET));
  assert.deepEqual(wrong, []);
});

test("an HTTP connection's headers: settings kept, every other value a secret whatever its name, the Authorization credential too", () => {
  const rows = [...HEADERS.filter(([, value]) => value !== ''), ['Authorization', 'Bearer at-4e8b1d7c', SECRET]];
  const faults = [];
  // One header a connection, as one name holds one value.
  const configs = rows.map(([name, value], k) => ({
    name: `web${k}`,
    transportType: 'STREAMABLE_HTTP',
    url: 'https://a.example',
    headers: { [name]: value },
    sensitiveValues: [value],
  }));
  const { connections, unjudged } = projectionSecrets(validateProjection({ ...emptyProjection(), configs }));
  for (const [k, [name, value, kind]] of rows.entries()) {
    const secrets = connections.get(`web${k}`) ?? [];
    if (secrets.includes(value) !== (kind !== SETTING)) faults.push(`${name}: ${value}: ${JSON.stringify(secrets)}`);
  }
  assert.ok(connections.get(`web${rows.length - 1}`)?.includes('at-4e8b1d7c'), 'the bearer token');
  assert.deepEqual(faults, []);
  assert.deepEqual(unjudged, []);
});

// Values of megabytes: each read to its end (a list of settings that reads as
// one, or ends in a key), and none throws. Shape -> whether it reads as a
// setting (null: either).
const SIZE = 1024 * 1024;
const repeated = (unit) => unit.repeat(Math.ceil(SIZE / unit.length));
const LARGE = {
  'a list of language tags': [() => repeated('ja,en-US;q=0.9, '), true],
  'a list of URLs': [() => repeated('https://example.com/app '), true],
  'a list of settings ending in a key': [() => `${repeated('eu, ')}550e8400-e29b-41d4-a716-446655440000`, false],
  'letters without a break': [() => repeated('a'), false],
  'words joined by dashes': [() => repeated('a-'), false],
  'numbers joined by dots': [() => repeated('1.'), false],
  'quotes': [() => repeated('"'), false],
  'equals signs between words': [() => repeated('a='), false],
  'colons between words': [() => repeated('a:'), false],
  'slashes between words': [() => repeated('a/'), false],
  'schemes': [() => repeated('x://'), false],
  'opening brackets between words': [() => repeated('a('), true],
  ...Object.fromEntries(Object.entries(HOSTILE_VALUES).map(([shape, make]) => [shape, [() => make(SIZE), null]])),
};

test('a header value of megabytes is read to its end and never throws', { timeout: HANG_MS }, () => {
  const faults = [];
  for (const [shape, [make, expected]] of Object.entries(LARGE)) {
    try {
      const read = readsAsHeaderSetting(make());
      if (expected !== null && read !== expected) faults.push(`${shape}: ${read}`);
    } catch (error) {
      faults.push(`${shape}: threw ${error instanceof Error ? error.name : 'an error'}`);
    }
  }
  assert.deepEqual(faults, []);
});

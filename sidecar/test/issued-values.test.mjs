// Whether a value reads as issued (a service's key, a generated password, a
// UUID) or as written by a person (a record's key, a word, a code, a
// number): the values of both sides at once, and keys as generators make
// them, seeded.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readsAsIssued, readsAsName } from '../lib/issued-values.mjs';

const ISSUED = [
  'a1b2-c3d4-e5f6-g7h8-i9j0', // an RTMP stream key
  'VK7JG-NPHTM-C97JM-9MPGT-3V66T', // a product key
  'PJKBA-2HTRJ-NQDFQ-HCDNX-VDGJK',
  '5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098',
  '{5F3C2B1A-9D8E-4C7B-A6F5-E4D3C2B1A098}',
  'Zq8vN2pLr5TxK9mWc3Hj7YbF1sDg4QaE6uVo0iRkXyM=', // Base64 of 32 bytes
  'ehCwXEgpcLZtemoGZzdFXA==', // of 16 bytes, no digit
  'NYJnGdxIAmPrxq_fJTUABA', // URL-safe
  '9f8e7d6c5b4a39281706f5e4d3c2b1a0', // hex of 16 bytes
  'EeuLBVKYZeW9T4UKiXZN',
  'Summer2024!',
  'P@ss#w0rd',
  'Pa$$word1',
  'k3L+9mQ2pR7',
  '/k3L+9mQ2pR7',
  'Xk4&b1rd9',
];
const WRITTEN = [
  ...['MCP', 'OPS-1024', 'OPS2024', 'createdAt', 'pk', 'data/report.csv', 'local', 'orders', 'userId', 'customfield_10011'],
  ...['RootManageSharedAccessKey', 'cryptoKeyVersions', 'createdAt2024Index', 'getUserIdByEmail', 'XMLHttpRequest'],
  ...['us-east-1', 'gpt-4o-mini', '2024-02-15-preview', 'en_US.UTF-8', 'v1.10.3', '127.0.0.1:11434', 'alias/mcp-prod'],
  ...['arn:aws:kms:eu-west-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab', 'application/json', '2022-06-28'],
  ...['ubuntu-22-04-lts', '--max-old-space-size=4096', 'info,hyper=warn', '7d', '300s', 'PT5M', 'x86_64-linux-gnu'],
  ...['default_credential', 'Mozilla/5.0 (X11; Linux x86_64)', 'hello@example.com', 'customer_order_items_index', 'header'],
  ...['projects/acme/locations/global/keyRings/documenso/cryptoKeys/signing/cryptoKeyVersions/1', 'coder external-auth access-token gitlab'],
  ...['2024-10-01T12:00:00Z', '2024-10-01T12:00:00.123+09:00', 'https://example.com/app?x=1&y=2#top'],
];

test('issued values read as issued, and values a person writes do not', () => {
  assert.deepEqual(ISSUED.filter((value) => !readsAsIssued(value)), []);
  assert.deepEqual(WRITTEN.filter((value) => readsAsIssued(value)), []);
});

test('keys as generators make them read as issued, nearly always', () => {
  let seed = 7;
  const byte = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) >>> 16 & 0xff;
  const bytes = (n) => Buffer.from(Array.from({ length: n }, byte));
  const hex = '0123456789abcdef';
  const shapes = {
    'Base64 of 16 bytes': [() => bytes(16).toString('base64'), 0.02],
    'Base64 of 32 bytes': [() => bytes(32).toString('base64'), 0.002],
    'URL-safe Base64 of 16 bytes': [() => bytes(16).toString('base64url'), 0.02],
    'hex of 16 bytes': [() => bytes(16).toString('hex'), 0],
    UUID: [() => [8, 4, 4, 4, 12].map((n) => Array.from({ length: n }, () => hex[byte() % 16]).join('')).join('-'), 0],
  };
  const missed = {};
  for (const [shape, [make, most]] of Object.entries(shapes)) {
    let misses = 0;
    for (let k = 0; k < 2000; k++) if (!readsAsIssued(make())) misses++;
    if (misses / 2000 > most) missed[shape] = misses / 2000;
  }
  assert.deepEqual(missed, {});
});

test('a part of a path reads as a name, a Base64 run does not', () => {
  for (const part of ['srv', 'x86_64', 'python3.11', 'c++', 'report-2024.csv', 'db_password', 'e2e']) assert.ok(readsAsName(part), part);
  for (const part of ['k3L+9mQ2pR7', 'Qz9xWv2Lm8K', 'abc=def']) assert.ok(!readsAsName(part), part);
});

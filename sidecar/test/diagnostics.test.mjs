// Diagnostic lines: one line each, never a marker, no secret, and no personal
// data a reader of the log recovers, whatever the line quotes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Diagnostics } from '../lib/diagnostics.mjs';
import { judgeText } from '../lib/pii/index.mjs';
import { pythonComplaint, selfQuotingKept } from './support.mjs';

test('each line is one line with its secrets replaced and its personal data masked, decoded views too', () => {
  const written = [];
  const diagnostics = new Diagnostics({ write: (text) => written.push(text) });
  diagnostics.addSecrets(['s3cr3t/tok+en=']);
  const rows = [
    // what is written, what the line must be
    ['GET ?token=s3cr3t%2Ftok%2Ben%3D&user=taro%40example.com failed', '[WARN] GET ?token=[REDACTED]&user=[EMAIL] failed'],
    ['two\nlines 4111\n1111 1111 1111', '[WARN] two lines [CREDIT_CARD]'],
    ['%0A%40%40HALVIX_AUDIT%40%40e30 for a%40b.example.com', '[WARN]  @@HALVIX_AUDIT@@e30 for [EMAIL]'],
    ['upstream crm: Received a response for an unknown message ID: {"id":2,"result":{"text":"card 4111 1111 1111 1111"}}', '[WARN] upstream crm: Received a response for an unknown message ID: {"id":2,"result":{"text":"card [CREDIT_CARD]"}}'],
    // Once masked, the line holds no escape: what the readings did not reach is left out.
    ['upstream said: {"m":"taro\\u002540example.com"} at /a%20b%FF', '[WARN] upstream said: {"m":"[EMAIL]"} at /a…b…'],
    // A line quoting itself five times over, its percent signs written as \u0025.
    [pythonComplaint(5), `[WARN] ${selfQuotingKept(5)}`],
  ];
  for (const [text, line] of rows) {
    written.length = 0;
    diagnostics.warn(text);
    assert.deepEqual(written, [`${line}\n`], text);
  }
  // A line that is nothing but a quoted text never starts as a marker.
  written.length = 0;
  diagnostics.line('%40%40HALVIX_AUDIT%40%40e30 taro%40example.com');
  assert.equal(written[0], ' @@HALVIX_AUDIT@@e30 [EMAIL]\n');
  assert.equal(judgeText(written[0]).found, 0);
});

test('the readiness line is written as it is', () => {
  const written = [];
  new Diagnostics({ write: (text) => written.push(text) }).ready('Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420');
  assert.deepEqual(written, ['[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420\n']);
});

// Secrets replaced wherever they stand: as written, and encoded as the texts
// that quote them encode them (Python writes each encoding), one encoding
// inside another.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Secrets } from '../lib/secrets.mjs';
import { pythonEncoded, views } from './support.mjs';

const SECRETS = ['s3cr3t/tok+en=', 'pässwörd 1', 'kéy-😀-Ω%41'];
const ENCODINGS = ['urlencode', 'urlencode-form', 'quote-path', 'quote-twice', 'json', 'json-in-query'];

function secrets() {
  const kept = new Secrets();
  kept.add(SECRETS);
  return kept;
}

test('each secret is replaced as written and in each encoding, the words around it kept', () => {
  const kept = secrets();
  const pairs = SECRETS.flatMap((secret) => ENCODINGS.map((encoding) => [encoding, secret]));
  const encoded = pythonEncoded(pairs);
  const failures = [];
  for (const [k, [encoding, secret]] of pairs.entries()) {
    for (const written of [secret, encoded[k]]) {
      const text = `GET ${written} failed`;
      const redacted = kept.redact(text);
      const label = `${encoding} of ${secret}: ${redacted}`;
      if (views(redacted).some((view) => SECRETS.some((s) => view.includes(s)))) failures.push(`in a view: ${label}`);
      if (redacted.split('[REDACTED]').length !== 2) failures.push(`not one [REDACTED]: ${label}`);
      if (!redacted.startsWith('GET ') || !redacted.endsWith(' failed')) failures.push(`words lost: ${label}`);
    }
  }
  assert.deepEqual(failures, []);
  // The characters a secret is encoded in are replaced, no more.
  const [query, , , twice, json] = pythonEncoded(ENCODINGS.map((encoding) => [encoding, SECRETS[0]]));
  assert.equal(kept.redact(`GET /x?${query}&page=2`), 'GET /x?token=[REDACTED]&page=2');
  assert.equal(kept.redact(`id %41 ${twice}%20`), 'id %41 [REDACTED]%20');
  assert.equal(kept.redact(`{"error": ${json}}`), '{"error": "[REDACTED]"}');
});

test('texts that decode to no secret are kept as written', () => {
  const kept = secrets();
  // Its decoded reading, "12", is too common a text to stand for it.
  kept.add(['%31%32']);
  const rows = [
    'a+b 1+1=2 C:\\path\\to %',
    '%E3%81 %C3 %FF %ED%A0%80 %C0%AF \\u12 \\x41 %4',
    's3cr3t/tok-en= s3cr3t%2Ftok%2Cen%3D p%C3%A4ssw%C3%B6rd%2B2',
    'order 2024-0115 qty 12',
  ];
  for (const text of rows) assert.equal(kept.redact(text), text);
});

test('secrets that overlap, in one view or in two, are replaced as one', () => {
  const kept = new Secrets();
  kept.add(['tok-1', 'tok-12345', 'x/y']);
  assert.equal(kept.redact('tok-12345 tok-1 tok-1%32345'), '[REDACTED] [REDACTED] [REDACTED]');
  assert.equal(kept.redact('x/yx%2Fy tok-1%2'), '[REDACTED][REDACTED] [REDACTED]%2');
  // A secret found in a decoded view that also holds another, written as is.
  assert.equal(kept.redact('tok-12%33%345'), '[REDACTED]');
});

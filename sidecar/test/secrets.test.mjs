// Secrets replaced wherever they stand: as written, and encoded as the texts
// that quote them encode them (Python writes each encoding), one encoding
// inside another.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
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
  kept.add(['tok-1', 'tok-12345', 'x/y/z/w/v']);
  assert.equal(kept.redact('tok-12345 tok-1 tok-1%32345'), '[REDACTED] [REDACTED] [REDACTED]');
  assert.equal(kept.redact('x/y/z/w/vx%2Fy%2Fz%2Fw%2Fv tok-1%2'), '[REDACTED][REDACTED] [REDACTED]%2');
  // A secret found in a decoded view that also holds another, written as is.
  assert.equal(kept.redact('tok-12%33%345'), '[REDACTED]');
});

// Secret, text, the text with the secret replaced. A secret of fewer than 8
// characters, or one of word characters only, is replaced where it stands
// whole; in a decoded view by the characters that view reads around it.
// Words and numbers that hold it are kept, in any script that parts its words.
const WHOLE = [
  ['id', 'invalid id (identity) user_id id.', 'invalid [REDACTED] (identity) user_id [REDACTED].'],
  ['id', '{"key": "id"} key=id&page=2 %22id%22 ids', '{"key": "[REDACTED]"} key=[REDACTED]&page=2 %22[REDACTED]%22 ids'],
  ['dev', 'devices dev-server /dev/null', 'devices [REDACTED]-server /[REDACTED]/null'],
  ['1', 'order 2024-0115 qty 1 of 10', 'order 2024-0115 qty [REDACTED] of 10'],
  ['4821', '148210 48211 pin 4821', '148210 48211 pin [REDACTED]'],
  ['letmein', 'letmeinto letmein', 'letmeinto [REDACTED]'],
  ['Secret!', 'xSecret! Secret!x (Secret!)', 'xSecret! [REDACTED]x ([REDACTED])'],
  ['identifier12', 'identifier123 identifier12', 'identifier123 [REDACTED]'],
  ['ñu', 'ñuño añu ñu', 'ñuño añu [REDACTED]'],
  ['ñu', '"\\u00f1u\\u00f1o" "\\u00f1u"', '"\\u00f1u\\u00f1o" "[REDACTED]"'],
  ['ñu', 'q=%C3%B1u%C3%B1o&r=%C3%B1u', 'q=%C3%B1u%C3%B1o&r=[REDACTED]'],
  ['ñu', 'q=%C3%B1u+x', 'q=[REDACTED]+x'],
  // Scripts written without spaces between words: it stands whole beside them.
  ['dev', '環境はdevです', '環境は[REDACTED]です'],
  ['秘密', '秘密です', '[REDACTED]です'],
  // A longer one with other characters than word characters, wherever it stands.
  ['s3cr3t/tok+en=', 'xs3cr3t/tok+en=x', 'x[REDACTED]x'],
];

test('a short secret is replaced where it stands whole, not inside a word or a number', () => {
  const wrong = WHOLE.filter(([secret, text, expected]) => {
    const kept = new Secrets();
    kept.add([secret]);
    return kept.redact(text) !== expected;
  });
  assert.deepEqual(wrong, []);
});

// Secrets that hold line breaks, tabs, quotes, backslashes, letters past
// ASCII and emoji: a PEM private key (its Base64 holds "+" and "/"), a
// service account's key file that holds it (its line breaks written "\n"),
// a password and a token. Each is written by Python as programs write such a
// text into another (ENCODINGS in python_upstream.py).
const PEM_BODY = Buffer.concat(Array.from({ length: 6 }, (_, k) => createHash('sha256').update(Buffer.from([k])).digest())).toString('base64');
const PEM = `-----BEGIN PRIVATE KEY-----\n${PEM_BODY.match(/.{1,64}/g).join('\n')}\n-----END PRIVATE KEY-----\n`;
const SERVICE_ACCOUNT = JSON.stringify(
  { type: 'service_account', project_id: 'demo-project', private_key_id: '5f1c0e2a9b', private_key: PEM, client_email: 'sync@demo-project.iam.gserviceaccount.com' },
  null,
  2,
);
const LINED = [PEM, SERVICE_ACCOUNT, 'pa"ss\\wörd\t1', 'kéy 😀 \'a\' "b"\r\nend'];
const LINED_ENCODINGS = [
  'json',
  'json-unicode',
  'json-twice',
  'repr',
  'ascii',
  'repr-bytes',
  'urlencode',
  'urlencode-form',
  'quote-path',
  'quote-plus',
  'quote-twice',
  'quote-json',
  'json-in-query',
  'service-account',
  'yaml-double',
];
// A text no encoding changes: what an encoding writes around a secret.
const MARK = 'S3CRETMARK';

test('secrets holding line breaks, quotes and backslashes: replaced over the span they are written in', () => {
  const kept = new Secrets();
  kept.add(LINED);
  const pairs = LINED.flatMap((secret) => LINED_ENCODINGS.map((encoding) => [encoding, secret]));
  const encoded = pythonEncoded(pairs);
  const marked = pythonEncoded(LINED_ENCODINGS.map((encoding) => [encoding, MARK]));
  const frames = Object.fromEntries(LINED_ENCODINGS.map((encoding, k) => [encoding, marked[k].split(MARK)]));
  const failures = [];
  for (const [k, [encoding, secret]] of pairs.entries()) {
    const [before, after] = frames[encoding];
    for (const [written, expected] of [
      [secret, 'GET [REDACTED] failed'],
      [encoded[k], `GET ${before}[REDACTED]${after} failed`],
    ]) {
      const redacted = kept.redact(`GET ${written} failed`);
      const label = `${encoding} of ${JSON.stringify(secret.slice(0, 16))}: ${JSON.stringify(redacted)}`;
      if (views(redacted).some((view) => LINED.some((s) => view.includes(s)))) failures.push(`in a view: ${label}`);
      if (redacted !== expected) failures.push(`not ${JSON.stringify(expected)}: ${label}`);
    }
  }
  assert.deepEqual(failures, [], `${failures.length} failing`);
});

test('a secret among other escapes: its span replaced, the escapes around it kept', () => {
  const kept = new Secrets();
  kept.add(LINED);
  const [json, repr] = pythonEncoded([
    ['json', { before: 'line 1\n\t"quoted"', password: LINED[2], after: 'C:\\new\\x41 \u00e9' }],
    ['repr', { before: 'line 1\n\t"quoted"', password: LINED[2], after: 'C:\\new\\x41 \u00e9' }],
  ]);
  assert.equal(
    kept.redact(json),
    '{"before": "line 1\\n\\t\\"quoted\\"", "password": "[REDACTED]", "after": "C:\\\\new\\\\x41 \\u00e9"}',
  );
  assert.equal(kept.redact(repr), `{'before': 'line 1\\n\\t"quoted"', 'password': '[REDACTED]', 'after': 'C:\\\\new\\\\x41 é'}`);
  // A key read in a log line of a JSON text (its escapes behind doubled backslashes).
  const [pem] = pythonEncoded([['json', PEM]]);
  assert.equal(kept.redact(`key=${JSON.stringify(pem).slice(1, -1)}\\n`), 'key=\\"[REDACTED]\\"\\n');
});

// @ts-check
// The credentials of .npmrc lines, one value or several lines of it:
//   //npm.pkg.example.com/:_authToken=<token>
//   //registry.example.com/:_password=<Base64 of the password>
//   //registry.example.com/:_auth=<Base64 of user:password>
//   _auth=<...>   (the default registry's, at a line's start)
// Each value as written, and the password that a Base64 "_password" or
// "_auth" spells (npm decodes it to log in). A value quoted with "..." or
// '...' is read without its quotes; one that holds "${NAME}" is filled in
// from the environment by npm, and holds no credential itself.

import { isWhiteSpace } from './words.mjs';

// The keys of an .npmrc line whose values are credentials, each with what
// its Base64 spells (the password, user:password, or nothing to decode).
/** @type {[string, 'password' | 'pair' | null][]} */
const KEYS = [
  ['_authToken', null],
  ['_password', 'password'],
  ['_auth', 'pair'],
];

/**
 * The credentials of a value's .npmrc lines (see the top of this file),
 * each given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readNpmrc(value, hold) {
  // The next place of each key at or after a place: pointers that only move
  // forward, as the reading does.
  const next = KEYS.map(() => -2);
  let from = 0;
  for (;;) {
    let at = -1;
    let key = -1;
    for (let k = 0; k < KEYS.length; k++) {
      if (next[k] !== -1 && next[k] < from) next[k] = value.indexOf(KEYS[k][0], from);
      // (At one place the longer key wins: "_authToken" over "_auth".)
      if (next[k] >= 0 && (at < 0 || next[k] < at)) [at, key] = [next[k], k];
    }
    if (at < 0) return;
    const [name, spells] = KEYS[key];
    const read = valueAt(value, at, name);
    from = read === null ? at + name.length : read.end;
    if (read === null || read.text === '' || read.text.includes('${')) continue;
    hold(read.text);
    const decoded = spells === null ? null : base64Text(read.text);
    if (decoded !== null) {
      const password = spells === 'pair' ? (decoded.includes(':') ? decoded.slice(decoded.indexOf(':') + 1) : '') : decoded;
      if (password !== '') hold(password);
    }
  }
}

/**
 * The value of the key `name` written at `at`, where it is a line's key:
 * after a registry's "//host/:" or at a line's start (blanks before it
 * allowed), then "=" (blanks around it allowed), then a quoted value or a
 * run to white space. Null where no such key stands.
 * @param {string} value
 * @param {number} at
 * @param {string} name
 * @returns {{ text: string, end: number } | null}
 */
function valueAt(value, at, name) {
  const before = at === 0 ? 0x0a : value.charCodeAt(at - 1);
  if (before !== 0x3a && !isWhiteSpace(before)) return null;
  const n = value.length;
  let k = at + name.length;
  while (k < n && (value.charCodeAt(k) === 0x20 || value.charCodeAt(k) === 0x09)) k++;
  if (value.charCodeAt(k) !== 0x3d) return null;
  k++;
  while (k < n && (value.charCodeAt(k) === 0x20 || value.charCodeAt(k) === 0x09)) k++;
  const quote = value.charCodeAt(k);
  if (quote === 0x22 || quote === 0x27) {
    let close = k + 1;
    while (close < n && value.charCodeAt(close) !== quote && value.charCodeAt(close) !== 0x0a && value.charCodeAt(close) !== 0x0d) close++;
    if (value.charCodeAt(close) === quote) return { text: value.slice(k + 1, close), end: close + 1 };
  }
  let end = k;
  while (end < n && !isWhiteSpace(value.charCodeAt(end)) && value.charCodeAt(end) !== 0x22 && value.charCodeAt(end) !== 0x27) end++;
  return { text: value.slice(k, end), end };
}

/**
 * The text a Base64 value spells, when it is Base64 exactly and spells
 * printable UTF-8; null otherwise.
 * @param {string} text
 * @returns {string | null}
 */
function base64Text(text) {
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 0x3d) end--;
  const bare = text.slice(0, end);
  for (let k = 0; k < end; k++) if (!isBase64Char(text.charCodeAt(k))) return null;
  if (bare === '') return null;
  const decoded = Buffer.from(bare, 'base64').toString('utf8');
  if (Buffer.from(decoded, 'utf8').toString('base64').replace(/=+$/, '') !== bare) return null;
  return /[\u0000-\u001f\u007f\ufffd]/.test(decoded) ? null : decoded;
}

/**
 * @param {number} c
 * @returns {boolean} a letter, a digit, "+" or "/"
 */
function isBase64Char(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x2b || c === 0x2f;
}

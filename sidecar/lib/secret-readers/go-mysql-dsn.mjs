// @ts-check
// The password of Go's MySQL driver's data source names, the whole value or
// a word of it (after a flag's or a key's "="):
//   user:password@tcp(db:3306)/dbname?parseTime=true
//   user:password@unix(/run/mysqld/mysqld.sock)/dbname
//   user:password@/dbname
// The user runs to the first ":", the password from there to the last "@"
// that starts the address: a network's name with its address in brackets,
// or a bare network's name, or nothing, then "/", the database's name (no
// "/", "@" or brackets) and the end or "?" and the parameters. A password may
// hold ":", "@" and "/" (the driver reads it so too).

import { afterKey, shellWords } from './words.mjs';

// The networks written bare, without an address ("user:pw@tcp/db").
const BARE_NETWORKS = new Set(['tcp', 'tcp4', 'tcp6', 'unix']);

/**
 * The password of each data source name among a value's words, given to
 * `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readGoMysqlDsn(value, hold) {
  if (!value.includes('@') || !value.includes(':')) return;
  for (const word of shellWords(value)) {
    const password = dsnPassword(afterKey(word.text));
    if (password !== null) hold(password);
  }
}

/**
 * The password of a data source name, or null when the text is none.
 * @param {string} text
 * @returns {string | null}
 */
export function dsnPassword(text) {
  const colon = text.indexOf(':');
  if (colon <= 0 || text.charCodeAt(colon + 1) === 0x2f) return null; // (no user; a URL's "://")
  for (let k = 0; k < colon; k++) if (!isUserChar(text.charCodeAt(k))) return null;
  const n = text.length;
  // Each "@" after the user, from the first on, whose address reads as one;
  // the last such is the password's end. The closing bracket of the
  // addresses is found by a pointer that only moves forward; a network's
  // name stops before the next "@", and so does a database's, which is read
  // once for all the addresses that close before it, so each character is
  // read a bounded number of times.
  let end = -1;
  let nextClose = -2;
  let nameStart = -1;
  let nameEnds = false;
  for (let at = text.indexOf('@', colon + 1); at >= 0; at = text.indexOf('@', at + 1)) {
    // The network's name.
    let k = at + 1;
    while (k < n && isNetworkChar(text.charCodeAt(k))) k++;
    const network = text.slice(at + 1, k);
    if (text.charCodeAt(k) === 0x28 && network !== '') {
      if (nextClose !== -1 && nextClose < k) nextClose = text.indexOf(')', k);
      if (nextClose < 0) continue;
      k = nextClose + 1;
    } else if (network !== '' && !BARE_NETWORKS.has(network)) continue;
    if (text.charCodeAt(k) !== 0x2f) continue;
    // The database's name, then the end or the parameters.
    k++;
    if (k !== nameStart) {
      nameStart = k;
      while (k < n && isDatabaseChar(text.charCodeAt(k))) k++;
      nameEnds = k === n || text.charCodeAt(k) === 0x3f;
    }
    if (nameEnds) end = at;
  }
  return end > colon + 1 ? text.slice(colon + 1, end) : null;
}

/**
 * @param {number} c
 * @returns {boolean} a letter, a digit, "_", ".", "-" or "$"
 */
function isUserChar(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x2e || c === 0x2d || c === 0x24;
}

/**
 * @param {number} c
 * @returns {boolean} a lower-case letter or a digit
 */
function isNetworkChar(c) {
  return (c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x7a);
}

/**
 * @param {number} c
 * @returns {boolean} a letter, a digit, "_", "$", "." or "-"
 */
function isDatabaseChar(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x24 || c === 0x2e || c === 0x2d;
}

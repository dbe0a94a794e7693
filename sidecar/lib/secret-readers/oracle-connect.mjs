// @ts-check
// The password of Oracle's connect strings, the whole value or a word of a
// command line:
//   hr/password@//db.internal:1521/XEPDB1      (Easy Connect)
//   hr/password@db.internal:1521/XEPDB1        (host, port, service)
//   hr/password@db:1521:ORCL                   (host, port, SID)
//   hr/password@(DESCRIPTION=...)              (a descriptor)
//   jdbc:oracle:thin:hr/password@//db:1521/XE  (a JDBC URL)
//   sqlplus hr/password@orcl, rman target sys/password@prod,
//   expdp userid=system/password@orcl, sqlplus sys/password as sysdba
// The user is an Oracle name, the password runs from its "/" to the last
// "@" (a password quoted "..." is read without its quotes). A bare alias
// after the "@" (orcl), or no "@" at all (the local database), counts only
// after an Oracle tool's command: "origin/main@upstream" is no login.

import { commandName } from './tool-passwords.mjs';
import { shellWords } from './words.mjs';

// The tools that log in with user/password[@connect].
const ORACLE_TOOLS = new Set(['sqlplus', 'sql', 'sqlldr', 'exp', 'expdp', 'imp', 'impdp', 'rman', 'dgmgrl', 'tkprof']);
// How much of a descriptor's start is read.
const DESCRIPTOR_START = 40;

/**
 * The password of each connect string among a value's words, given to
 * `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readOracleConnect(value, hold) {
  if (!value.includes('/')) return;
  let tool = false;
  // The word after a tool's command and its options: its logon.
  let logon = false;
  for (const { text } of shellWords(value)) {
    if (ORACLE_TOOLS.has(commandName(text))) {
      tool = logon = true;
      continue;
    }
    if (logon && text.startsWith('-')) continue;
    let written = text;
    const userid = written.slice(0, 7).toLowerCase() === 'userid=';
    if (userid) written = written.slice(7);
    else if (written.slice(0, 12).toLowerCase() === 'jdbc:oracle:') {
      const colon = written.indexOf(':', 12);
      written = colon < 0 ? '' : written.slice(colon + 1);
    }
    const password = connectPassword(written, tool, logon || userid);
    logon = false;
    if (password !== null) hold(password);
  }
}

/**
 * The password of a connect string, or null when the text is none. An
 * alias after the "@" counts where `alias`; no "@" where `local`.
 * @param {string} text
 * @param {boolean} alias
 * @param {boolean} local
 * @returns {string | null}
 */
export function connectPassword(text, alias, local) {
  if (!isLetter(text.charCodeAt(0))) return null;
  let slash = 1;
  while (slash < text.length && isNameChar(text.charCodeAt(slash))) slash++;
  if (text.charCodeAt(slash) !== 0x2f) return null;
  const at = text.lastIndexOf('@');
  let password;
  if (at < 0) {
    if (!local) return null;
    password = text.slice(slash + 1);
  } else {
    if (!connectIdentifier(text.slice(at + 1), alias)) return null;
    password = text.slice(slash + 1, at);
  }
  if (password.length > 2 && password.startsWith('"') && password.endsWith('"')) password = password.slice(1, -1);
  return password === '' ? null : password;
}

/**
 * Whether the text after a connect string's "@" names a database: Easy
 * Connect's "//host...", a host with a port or a service, a descriptor, or
 * (where `alias`) a bare alias.
 * @param {string} text
 * @param {boolean} alias
 * @returns {boolean}
 */
function connectIdentifier(text, alias) {
  if (text.startsWith('//')) return text.length > 2 && isHostChar(text.charCodeAt(2));
  if (text.startsWith('(')) return /^\(\s*description\s*=/i.test(text.slice(0, DESCRIPTOR_START));
  const n = text.length;
  let k = 0;
  while (k < n && isHostChar(text.charCodeAt(k))) k++;
  if (k === 0) return false;
  if (k === n) return alias;
  if (text.charCodeAt(k) === 0x3a) {
    const port = ++k;
    while (k < n && text.charCodeAt(k) >= 0x30 && text.charCodeAt(k) <= 0x39) k++;
    if (k === port) return false;
    if (k === n) return true;
  }
  // A service after "/", or a SID after the port's ":".
  return (text.charCodeAt(k) === 0x2f || text.charCodeAt(k) === 0x3a) && k + 1 < n;
}

/**
 * @param {number} c
 * @returns {boolean}
 */
function isLetter(c) {
  return (c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a;
}

/**
 * @param {number} c
 * @returns {boolean} a character of an Oracle name: a letter, a digit, "_", "$", "#"
 */
function isNameChar(c) {
  return isLetter(c) || (c >= 0x30 && c <= 0x39) || c === 0x5f || c === 0x24 || c === 0x23;
}

/**
 * @param {number} c
 * @returns {boolean} a character of a host's name or an alias: a letter, a digit, ".", "-", "_"
 */
function isHostChar(c) {
  return isLetter(c) || (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x2d || c === 0x5f;
}

// @ts-check
// Whether a value reads as issued (by a service, a key generator, a password
// manager) or as written by a person. A service's key, a generated password
// and a UUID read as issued: random letters and digits, in groups or runs,
// however they are parted. A record's key (MCP, OPS-1024, createdAt, pk,
// data/report.csv), a word, a code, a number or a duration reads as written.
//
// Every test here is linear in the value and bounded in what it matches.

// A UUID, any version, any case, with or without braces.
const UUID = /^\{?[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\}?$/;
// An ISO date, or a date and time (2024-10, 2024-10-01T12:00:00Z,
// 2024-10-01T12:00:00.123+09:00).
export const ISO_DATE = /^([0-9]{4})-([0-9]{2})(?:-([0-9]{2})(?:[Tt ][0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]{1,9})?)?(?:[Zz]|[+-][0-9]{2}(?::?[0-9]{2})?)?)?)?$/;
// The characters of a key's run: Base64's (standard and URL-safe), hex's,
// and the dashes and underscores that part groups.
const KEY_CHARACTERS = /^[A-Za-z0-9+/_=-]+$/;

/**
 * How many times the class of a character (lower case, upper case, digit)
 * changes along a text: a word (report, createdAt, OPS, 1024) changes a
 * few times, a random run many.
 * @param {string} text
 * @returns {number}
 */
export function classChanges(text) {
  let changes = 0;
  let previous = -1;
  for (let k = 0; k < text.length; k++) {
    const c = text.charCodeAt(k);
    const kind = c >= 0x30 && c <= 0x39 ? 0 : c >= 0x41 && c <= 0x5a ? 1 : c >= 0x61 && c <= 0x7a ? 2 : -1;
    if (kind < 0) continue;
    if (previous >= 0 && kind !== previous) changes++;
    previous = kind;
  }
  return changes;
}

// A word with a number after it (v2, x86, build42, OPS2024, Summer2024) or
// before it (2fa, 4o): a code a person writes.
const CODE = /^(?:[A-Za-z]+[0-9]+|[0-9]+[A-Za-z]+)$/;

/**
 * Whether a group of letters and digits reads as random: letters and digits
 * mixed more often than a code mixes them (a1b2, k3Lx, C97JM, w0rd), or
 * upper and lower case changing as no word's do (kXpQzR).
 * @param {string} group
 * @returns {boolean}
 */
function randomGroup(group) {
  if (/[0-9]/.test(group) && /[A-Za-z]/.test(group)) return group.length >= 4 && !CODE.test(group);
  // (A name in camel case changes about twice a word, some 2 in 5 of its
  // letters; random letters change every other letter.)
  return classChanges(group) >= Math.max(4, group.length / 2);
}

// The words of a run of letters and digits: a capital and its small
// letters, a run of capitals, a run of small letters, a number.
const RUN_WORDS = /[A-Z]?[a-z]+|[A-Z]+(?![a-z])|[0-9]+/g;

/**
 * Whether a run of 16 or more letters and digits reads as random rather than
 * as words in camel case (RootManageSharedAccessKey, createdAt2024Index): its
 * classes change at least every third character with a digit among them, or
 * its words are short (under 3.5 characters on average) and most of them of
 * one or two characters. (Random Base64 of 16 bytes reads so 99 times in
 * 100, of 32 bytes 9,998 times in 10,000.)
 * @param {string} run
 * @returns {boolean}
 */
function randomRun(run) {
  if (/[0-9]/.test(run) && classChanges(run) >= run.length / 3) return true;
  let words = 0;
  let short = 0;
  for (const [word] of run.matchAll(RUN_WORDS)) {
    words++;
    if (word.length <= 2) short++;
  }
  return words > 0 && run.length / words < 3.5 && short * 2 >= words;
}

/**
 * Whether a value reads as issued: a UUID; dash-parted groups of random
 * letters and digits (a1b2-c3d4-e5f6-g7h8-i9j0, VK7JG-NPHTM-C97JM-9MPGT-3V66T);
 * groups of one length (a product key); a run of hex of 16 bytes or more, or
 * of 16 or more letters and digits that reads as random (see randomRun), read
 * across "+", "/", "-", "_" and padding; or a password's mix of letters, digits and signs (Summer2024!,
 * P@ss#w0rd, k3L+9mQ2pR7).
 * @param {string} value
 * @returns {boolean}
 */
export function readsAsIssued(value) {
  const v = value.trim();
  if (v.length < 8) return false;
  if (UUID.test(v)) return true;
  if (KEY_CHARACTERS.test(v)) {
    const groups = v.split(/[-_+/=]+/).filter((group) => group !== '');
    // Dash-parted groups, three or more, at least two of them random.
    if (groups.length >= 3 && groups.every((group) => group.length >= 3 && group.length <= 12) && groups.filter(randomGroup).length >= 2) return true;
    // Groups of one length, four or more (a product key: PJKBA-2HTRJ-…).
    if (groups.length >= 4 && groups.every((group) => group.length === groups[0].length && group.length >= 4 && group.length <= 8) && /[0-9]/.test(v) && /[A-Za-z]/.test(v)) return true;
    // One run, its parts joined: 16 bytes of hex (32 digits), or a run of
    // 16 or more that reads as random.
    const run = groups.join('');
    if (run.length >= 32 && /^[0-9A-Fa-f]+$/.test(run) && /[0-9]/.test(run) && /[A-Fa-f]/.test(run)) return true;
    if (run.length >= 16 && randomRun(run)) return true;
  }
  // A password's mix of letters, digits and signs in one word: a random
  // piece (P@ss#w0rd, k3L+9mQ2pR7), or a sign glued inside or after a run
  // of letters and digits (Summer2024!, Pa$$word1); not words and numbers
  // parted by the signs that part them (OPS-1024, v1.10.3, en_US.UTF-8).
  if (!/\s/.test(v) && /[A-Za-z]/.test(v) && /[0-9]/.test(v) && /[^A-Za-z0-9]/.test(v) && !ISO_DATE.test(v)) {
    if (v.split(/[^A-Za-z0-9]+/).some((piece) => piece !== '' && randomGroup(piece))) return true;
    if (/[A-Za-z0-9][^A-Za-z0-9.\-_/:,@+=;()[\]{}<>"'?&# ]+(?:[A-Za-z0-9]|$)/.test(v)) return true;
  }
  return false;
}

/**
 * Whether a part of a path (between its slashes) reads as a folder's or a
 * file's name: words, codes and numbers parted by ".", "-" and "_" (srv,
 * x86_64, python3.11, c++, report-2024.csv), not a key's run (k3L+9mQ2pR7).
 * @param {string} part
 * @returns {boolean}
 */
export function readsAsName(part) {
  const name = part.replace(/\++$/, '');
  if (/[+=]/.test(name)) return false;
  return name.split(/[._ ~@-]+/).every((piece) => !randomGroup(piece) && !(piece.length >= 16 && /[0-9]/.test(piece)));
}

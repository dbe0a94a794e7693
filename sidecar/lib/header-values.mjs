// @ts-check
// Whether an HTTP header's value reads as a setting. A header's name tells
// little about its value: X-Metabase-Session, X-License or X-Client name no
// credential, yet their values are a session's id, a license key, a client's
// secret. So a header's value is kept as written only where it reads as a
// setting (Accept: application/json, Notion-Version: 2022-06-28, X-Region:
// eu), and is a secret otherwise, whatever the header's name.
//
// Every reading here is linear in the value: items are runs matched whole and
// then measured (no pattern counts a run's least length), each item is read
// once, and the patterns anchored at an item's start match a bounded span.

import { ISO_DATE, readsAsIssued } from './issued-values.mjs';

// The items of a value: parted by white space, ",", ";" and the brackets of
// a comment ("(X11; Linux x86_64)").
const ITEMS = /[^\s,;()]+/g;
// The longest item read: a longer one is no setting.
const MAX_ITEM = 512;
// The longest part of a word ("internationalization", "officedocument").
const MAX_PART = 32;
// The letters of a word: one case, or humps of capitals and two or more small
// letters, the last hump's small letters one or more or none (createdAt,
// iPhone, macOS, GraphQL, XMLHttpRequest, AppleWebKit; not kXpQz or vYmFy).
const WORD_CASE = /^(?:[a-z]+|[A-Z]+|[a-z]*(?:[A-Z]+[a-z]{2,})*[A-Z]+[a-z]*)$/;

// A number of up to three digits.
const NUMBER = /^[+-]?[0-9]{1,3}$/;
// A version's numbers ("1.2.3", "v2.0", "537.36", "127.0.0.1"); a suffix
// after "-" or "+" is read as a word ("1.2.3-beta.1", "2.0.0+build.5").
const VERSION = /^[vV]?[0-9]{1,6}(?:\.[0-9]{1,6}){1,5}/;
const IPV4 = /^[0-9]{1,3}(?:\.[0-9]{1,3}){3}$/;
const IPV6 = /^\[[0-9A-Fa-f:.]{2,45}\]$/;
// (An ISO date: ISO_DATE.)
// A date written without dashes in a word ("claude-3-5-sonnet-20241022").
const COMPACT_DATE = /^(?:19|20)[0-9]{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12][0-9]|3[01])$/;
const TIME = /^[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\.[0-9]{1,9})?)?$/;
// HTTP's dates: IMF-fixdate, RFC 850's and asctime's.
const DAY = '(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)';
const MONTH = '(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)';
const CLOCK = '[0-9]{2}:[0-9]{2}:[0-9]{2}';
const HTTP_DATES = [
  new RegExp(`^${DAY}, [0-9]{2} ${MONTH} [0-9]{4} ${CLOCK} GMT$`),
  new RegExp(`^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), [0-9]{2}-${MONTH}-[0-9]{2} ${CLOCK} GMT$`),
  new RegExp(`^${DAY} ${MONTH} (?: [0-9]|[0-9]{2}) ${CLOCK} [0-9]{4}$`),
];
// The longest date of any of those forms.
const MAX_DATE = 64;
// A URL's scheme and "//".
const URL_START = /^[A-Za-z][A-Za-z0-9+.-]{0,15}:\/\//;
// The directives whose value is a number of seconds or more ("max-age=86400").
const SECONDS = new Set(['max-age', 's-maxage', 'max-stale', 'min-fresh', 'stale-while-revalidate', 'stale-if-error', 'timeout', 'max']);
const SECONDS_VALUE = /^[0-9]{1,10}$/;

/**
 * Whether a header's value reads as a setting: each of its items (parted by
 * white space, ",", ";" or a comment's brackets; a pair of double quotes
 * around one left aside) a word, a number of up to three digits, a version,
 * a date, a time, a media type, a product and its version, a host name (with
 * a port), a path, a URL without user information, "*", or a `key=value`
 * parameter whose key is a word and whose value reads as one of those
 * ("q=0.9", "charset=utf-8"; "max-age=86400" too); or the value an HTTP date
 * whole. A word is letters and digits parted by "-", "_", "." or "+",
 * each part short, mixing letters and digits at most twice and its letters
 * in one case or in a word's humps (en-US, us-east-1, no-cache, x86_64,
 * gpt-4o-mini, i18n, XMLHttpRequest). A value holding an item that reads as
 * issued (see readsAsIssued; of a URL, a part of its path, query or
 * fragment) reads as no setting; nor does one holding three or more like
 * groups of capitals and digits (ABCD-EFGH-IJKL), a key's form.
 * An empty value holds nothing and reads as one.
 * @param {string} value
 * @returns {boolean}
 */
export function readsAsHeaderSetting(value) {
  const v = value.trim();
  if (v === '') return true;
  if (v.length <= MAX_DATE && (readsAsDate(v) || HTTP_DATES.some((date) => date.test(v)))) return true;
  for (const [item] of v.matchAll(ITEMS)) if (!itemReads(item)) return false;
  return true;
}

/**
 * @param {string} item
 * @returns {boolean}
 */
function itemReads(item) {
  if (item.length > MAX_ITEM) return false;
  const bare = unquoted(item);
  if (bare === '' || readsAsDate(bare)) return true;
  // (A URL's parts are read each on its own: its query's "?" and "&" are no
  // password's signs.)
  if (URL_START.test(bare)) return urlReads(bare);
  if (readsAsIssued(bare)) return false;
  const equals = bare.indexOf('=');
  if (equals < 0) return atomReads(bare);
  const key = bare.slice(0, equals);
  const written = unquoted(bare.slice(equals + 1));
  if (!isWord(key) || written === '') return false;
  if (SECONDS.has(key.toLowerCase()) && SECONDS_VALUE.test(written)) return true;
  return !readsAsIssued(written) && atomReads(written);
}

/**
 * The text without a double quote at its start and one at its end (a quoted
 * string, or one of a quoted string's words: "Google Chrome";v="124").
 * @param {string} text
 * @returns {string}
 */
function unquoted(text) {
  const start = text.startsWith('"') ? 1 : 0;
  const end = text.length > start && text.endsWith('"') ? text.length - 1 : text.length;
  return text.slice(start, end);
}

/**
 * Whether a text without separators reads as a setting: "*", a number, a
 * date, a time, a host and its port, a path of segments, or a segment.
 * @param {string} atom
 * @returns {boolean}
 */
function atomReads(atom) {
  if (atom.includes('=')) return false;
  if (NUMBER.test(atom) || readsAsDate(atom) || TIME.test(atom)) return true;
  if (atom.includes('/')) {
    // A media type, a product and its version, a path.
    const segments = atom.split('/');
    return segments.every((segment, k) => (segment === '' ? k === 0 || k === segments.length - 1 : segmentReads(segment))) && segments.length > 1 && atom !== '/';
  }
  if (atom.includes(':')) return hostReads(atom);
  return segmentReads(atom);
}

/**
 * @param {string} segment
 * @returns {boolean}
 */
function segmentReads(segment) {
  return segment === '*' || NUMBER.test(segment) || readsAsVersion(segment) || readsAsDate(segment) || isWord(segment);
}

/**
 * A version's numbers, and a word after "-" or "+".
 * @param {string} text
 * @returns {boolean}
 */
function readsAsVersion(text) {
  const found = VERSION.exec(text);
  if (found === null) return false;
  const rest = text.slice(found[0].length);
  return rest === '' || ((rest[0] === '-' || rest[0] === '+') && isWord(rest.slice(1)));
}

/**
 * An ISO date whose month and day are a month's and a day's.
 * @param {string} text
 * @returns {boolean}
 */
function readsAsDate(text) {
  const found = ISO_DATE.exec(text);
  if (found === null) return false;
  const month = Number(found[2]);
  const day = found[3] === undefined ? 1 : Number(found[3]);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

/**
 * A host (a name, an IPv4 or a bracketed IPv6 address) and a port after ":"
 * or none.
 * @param {string} authority
 * @returns {boolean}
 */
function hostReads(authority) {
  const colon = authority.lastIndexOf(':');
  const bracketed = authority.startsWith('[');
  const hasPort = colon >= 0 && (!bracketed || authority[colon - 1] === ']');
  const host = hasPort ? authority.slice(0, colon) : authority;
  if (hasPort && !/^[0-9]{1,5}$/.test(authority.slice(colon + 1))) return false;
  return IPV4.test(host) || (bracketed ? IPV6.test(host) : isWord(host));
}

/**
 * A URL without user information: its host, and each segment of its path,
 * each pair of its query and its fragment reading as a setting.
 * @param {string} url
 * @returns {boolean}
 */
function urlReads(url) {
  const start = /** @type {RegExpExecArray} */ (URL_START.exec(url))[0].length;
  let end = start;
  while (end < url.length && url[end] !== '/' && url[end] !== '?' && url[end] !== '#') end++;
  const authority = url.slice(start, end);
  if (authority === '' || authority.includes('@') || !hostReads(authority)) return false;
  let rest = url.slice(end);
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    const fragment = rest.slice(hash + 1);
    if (fragment !== '' && !partReads(fragment)) return false;
    rest = rest.slice(0, hash);
  }
  const question = rest.indexOf('?');
  const path = question < 0 ? rest : rest.slice(0, question);
  if (!path.split('/').every((segment) => segment === '' || partReads(segment))) return false;
  if (question < 0) return true;
  return rest
    .slice(question + 1)
    .split('&')
    .every((pair) => {
      if (pair === '') return true;
      const equals = pair.indexOf('=');
      if (equals < 0) return isWord(pair);
      const written = pair.slice(equals + 1);
      return isWord(pair.slice(0, equals)) && (written === '' || partReads(written));
    });
}

/**
 * A URL's segment, query value or fragment: a segment that reads as no
 * issued value.
 * @param {string} part
 * @returns {boolean}
 */
function partReads(part) {
  return segmentReads(part) && !readsAsIssued(part);
}

/**
 * Whether a text reads as a word: parts of letters and digits parted by "-",
 * "_", "." or "+", one of them at least holding a letter; each part at most
 * MAX_PART long, mixing letters and digits at most twice (x86, i18n, 4o),
 * its letters in one case or a word's humps (see WORD_CASE), with at most
 * three digits beside letters; a part of digits alone four at most or a date
 * (gpt-4-0613, 20241022). Not three or more like groups of capitals and
 * digits, four or more long (ABCD-EFGH-IJKL): a key's.
 * @param {string} text
 * @returns {boolean}
 */
function isWord(text) {
  const parts = text.split(/[-_.+]/);
  let letters = false;
  for (const part of parts) {
    if (part === '' || part.length > MAX_PART || !/^[A-Za-z0-9]+$/.test(part)) return false;
    if (/^[0-9]+$/.test(part)) {
      if (part.length > 4 && !COMPACT_DATE.test(part)) return false;
      continue;
    }
    letters = true;
    const runs = part.match(/[0-9]+|[A-Za-z]+/g) ?? [];
    if (runs.length > 3) return false;
    for (const run of runs) if (/^[0-9]/.test(run) ? run.length > 3 : !WORD_CASE.test(run)) return false;
  }
  if (!letters) return false;
  const length = parts[0].length;
  return !(parts.length >= 3 && length >= 4 && parts.every((part) => part.length === length && /^[A-Z0-9]+$/.test(part)));
}

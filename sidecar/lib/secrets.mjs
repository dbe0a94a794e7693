// @ts-check
// The projection's secrets (credentials, header values, tokens) kept out of
// every text the sidecar writes: its log lines, the client's error texts and
// the audit record. A secret is replaced wherever it stands, written as it is
// or encoded as the texts that quote it encode it (percent-encoding, form
// encoding, JSON string escapes, one inside another): whoever reads the text
// decoded reads the secret as well.
import { maskedUntilClean } from './pii/index.mjs';
import { replacedText } from './pii/positions.mjs';
import { reachedSpans, SecretMatcher } from './secret-matcher.mjs';

// How many layers of encoding are undone when looking for a secret: more than
// a text quoted within a text within a text holds, and a bound on the work.
const ENCODING_LAYERS = 8;
// The fewest characters of a secret's decoded reading that is looked for.
const LEAST_READING = 8;
const UTF16 = new TextDecoder('utf-16le');
// A text without these characters holds nothing encoded.
const MAY_BE_ENCODED = /[%+\\]/;

export class Secrets {
  constructor() {
    /** @type {Set<string>} */
    this.values = new Set();
    /** @type {SecretMatcher | null} */
    this.matcher = null;
  }

  /**
   * Adds texts that must never be written (kept for the process's life).
   * @param {Iterable<unknown>} values
   */
  add(values) {
    let added = false;
    for (const value of values) {
      if (typeof value === 'string' && value.length > 0 && !this.values.has(value)) {
        this.values.add(value);
        added = true;
      }
    }
    if (!added) return;
    // A secret that holds what reads as an escape ("%41", "+", "\u0041")
    // reads otherwise in a decoded view: each view is searched for the
    // secret as that view reads it too. Only long enough readings, so that a
    // secret of escapes does not replace a common text ("%31" reads "1").
    /** @type {Set<string>} */
    const texts = new Set();
    for (const secret of this.values) {
      texts.add(secret);
      /** @type {DecodedView | null} */
      let view = { text: secret, starts: null, ends: null };
      for (let layer = 0; layer < ENCODING_LAYERS && (view = decodedView(view)) !== null; layer++) {
        if (view.text.length >= LEAST_READING) texts.add(view.text);
      }
    }
    // One automaton for them all, built once here: a text is read once
    // whatever the number of secrets, and a call costs nothing per secret.
    this.matcher = new SecretMatcher([...texts]);
  }

  /**
   * `text` with each secret replaced by "[REDACTED]", in the text as written
   * and in each of its decoded views: the characters a secret is encoded in
   * are replaced whole.
   * @param {unknown} text
   * @returns {string}
   */
  redact(text) {
    const plain = String(text);
    return replacedText(plain, this.redactions(plain));
  }

  /**
   * The spans of `text` that redact replaces, in order, each with
   * "[REDACTED]" (none when it holds no secret): for a text that is written
   * back otherwise than as a string (a blob's bytes in its charset).
   * @param {unknown} text
   * @returns {import('./pii/positions.mjs').Replacement[]}
   */
  redactions(text) {
    const plain = String(text);
    const matcher = this.matcher;
    if (matcher === null) return [];
    // How far the replaced characters starting at each place reach (0:
    // none), made when a secret is first found.
    /** @type {Int32Array | null} */
    let reach = null;
    /** @type {DecodedView} */
    let view = { text: plain, starts: null, ends: null };
    const encoded = MAY_BE_ENCODED.test(plain);
    for (let layer = 0; ; layer++) {
      const { starts, ends } = view;
      matcher.forEach(view.text, (at, last) => {
        const start = starts ? starts[at] : at;
        const end = ends ? ends[last] : last + 1;
        reach ??= new Int32Array(plain.length);
        if (end > reach[start]) reach[start] = end;
      });
      if (!encoded || layer === ENCODING_LAYERS) break;
      const next = decodedView(view);
      if (next === null) break;
      view = next;
    }
    return reach === null ? [] : reachedSpans(reach);
  }
}

/**
 * A text decoded, each of its characters (UTF-16 units) with the span of the
 * original text it was decoded from; null spans: the original itself.
 * @typedef {{ text: string, starts: Int32Array | null, ends: Int32Array | null }} DecodedView
 */

/**
 * One layer of encoding undone: "%XX" escapes (UTF-8 sequences as their
 * character), "+" as a space, and the JSON string escapes "\uXXXX", "\"",
 * "\\" and "\/". Escapes that decode to no character are kept as written.
 * Null when there is nothing to decode.
 * @param {DecodedView} view
 * @returns {DecodedView | null}
 */
function decodedView({ text, starts, ends }) {
  let i = 0;
  while (i < text.length && escapeAt(text, i) === null) i += 1;
  if (i === text.length) return null;
  // Written into typed arrays, not joined from strings: a text of many
  // escapes would otherwise be as many small strings.
  const units = new Uint16Array(text.length);
  const nextStarts = new Int32Array(text.length);
  const nextEnds = new Int32Array(text.length);
  let length = 0;
  // Writes one unit, decoded from the text's characters `from` to `to` (exclusive).
  const put = (/** @type {number} */ unit, /** @type {number} */ from, /** @type {number} */ to) => {
    units[length] = unit;
    nextStarts[length] = starts ? starts[from] : from;
    nextEnds[length] = ends ? ends[to - 1] : to;
    length += 1;
  };
  for (let k = 0; k < i; k++) put(text.charCodeAt(k), k, k + 1);
  while (i < text.length) {
    const escape = escapeAt(text, i);
    if (escape === null) {
      put(text.charCodeAt(i), i, i + 1);
      i += 1;
      continue;
    }
    const [ch, taken] = escape;
    for (let unit = 0; unit < ch.length; unit++) put(ch.charCodeAt(unit), i, i + taken);
    i += taken;
  }
  return { text: UTF16.decode(units.subarray(0, length)), starts: nextStarts, ends: nextEnds };
}

/**
 * The character an escape at `at` stands for, and how many characters of the
 * text it takes; null when none stands there.
 * @param {string} text
 * @param {number} at
 * @returns {[string, number] | null}
 */
function escapeAt(text, at) {
  const c = text[at];
  if (c === '%') return percentEscape(text, at);
  if (c === '+') return [' ', 1];
  if (c !== '\\') return null;
  const next = text[at + 1];
  if (next === '"' || next === '\\' || next === '/') return [next, 2];
  if (next === 'u' && isHex(text, at + 2, 4)) return [String.fromCharCode(parseInt(text.slice(at + 2, at + 6), 16)), 6];
  return null;
}

/**
 * The character that the "%XX" escapes from `at` on encode in UTF-8, and how
 * many characters of the text they take; null when they encode none.
 * @param {string} text
 * @param {number} at
 * @returns {[string, number] | null}
 */
function percentEscape(text, at) {
  const lead = escapedByte(text, at);
  if (lead < 0) return null;
  if (lead < 0x80) return [String.fromCharCode(lead), 3];
  const more = lead >= 0xf0 && lead <= 0xf4 ? 3 : lead >= 0xe0 && lead <= 0xef ? 2 : lead >= 0xc2 && lead <= 0xdf ? 1 : 0;
  if (more === 0) return null;
  let point = lead & (0x3f >> more);
  for (let k = 1; k <= more; k++) {
    const byte = escapedByte(text, at + 3 * k);
    if (byte < 0x80 || byte > 0xbf) return null;
    point = (point << 6) | (byte & 0x3f);
  }
  const least = [0, 0x80, 0x800, 0x10000][more];
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return null;
  return [String.fromCodePoint(point), 3 * (more + 1)];
}

/**
 * The byte of the "%XX" escape at `at`, or -1.
 * @param {string} text
 * @param {number} at
 * @returns {number}
 */
function escapedByte(text, at) {
  return text[at] === '%' && isHex(text, at + 1, 2) ? parseInt(text.slice(at + 1, at + 3), 16) : -1;
}

/**
 * Whether `count` hexadecimal digits stand at `at`.
 * @param {string} text
 * @param {number} at
 * @param {number} count
 * @returns {boolean}
 */
function isHex(text, at, count) {
  if (at + count > text.length) return false;
  for (let k = at; k < at + count; k++) {
    const c = text.charCodeAt(k);
    if (!((c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102))) return false;
  }
  return true;
}

/**
 * A text that is kept (a log line, the audit record's summary and names) as
 * it is written: its personal data masked until a reading finds nothing,
 * `redact` (the secrets replaced) and then `prepare` (the caller's own change)
 * applied before each reading. Masking writes a percent-encoded text as its
 * decoded view, which may hold a secret that stood encoded deeper than
 * `redact` looks: each text a reading writes is cleared of secrets again.
 * Every such reading outside the personal-data reading itself goes through
 * here, so that none is made without the secrets.
 * @param {string} text
 * @param {(text: string) => string} redact
 * @param {{ names?: boolean, prepare?: (text: string) => string }} [options] `names`: read as a name
 * @returns {string}
 */
export function keptReading(text, redact, { names = false, prepare = (t) => t } = {}) {
  return maskedUntilClean(text, { names, prepare: (t) => prepare(redact(t)) });
}

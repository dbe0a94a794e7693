// @ts-check
// A resource's blob: the text its Base64 value holds, read in the charset its
// byte-order mark says or its MIME type names (UTF-8 otherwise; a type that
// names UTF-16 for bytes that are UTF-8 without a NUL is read as UTF-8 too),
// and the blob written again from that text once masked.
//
// Which blobs are text: one with a byte-order mark (UTF-8, UTF-16LE/BE); one
// whose MIME type names a charset this runtime decodes; one of a text type
// (text/*, JSON, XML, YAML, CSV, JavaScript, form data, a "+json" or "+xml"
// type); one that is UTF-8 throughout, whatever its type; and one without a
// type whose bytes are mostly text. Any other (an image, a PDF, a ZIP: a type
// that is not text and bytes that are not UTF-8) is binary and is not read.
//
// A text is read leniently: what decodes is read, and each byte that does not
// stands in the text as one character that no detector reads (U+DC80 to
// U+DCFF, one per byte, as Python's "surrogateescape" does); writing the
// text again writes those bytes back as they were. A masked blob is its
// bytes with only the bytes of each value found replaced by its placeholder,
// in its own charset (every other byte as it was, a character its charset
// writes two ways too), for UTF-8, UTF-16LE/BE, Shift_JIS, EUC-JP and the
// single-byte charsets. Other charsets (GB18030, Big5, EUC-KR, ISO-2022-JP)
// are read with replacement characters where bytes do not decode, and a
// masked text is written as UTF-8, the MIME type then naming utf-8; so is a
// masked text whose replacement holds a character its charset cannot write
// (a JSON text written anew), the bytes that did not decode as they were.

import { replacedText } from './positions.mjs';

/** @typedef {import('./positions.mjs').Replacement} Replacement */

/**
 * A blob read as text.
 * @typedef {object} BlobText
 * @property {string} text
 * @property {string} encoding the charset's name (as TextDecoder names it)
 * @property {Uint8Array} bom the bytes before the text (a byte-order mark)
 * @property {Uint8Array} tail the bytes after it (the odd last byte of UTF-16)
 * @property {Uint8Array} bytes the text's own bytes, between those
 * @property {Map<number, number> | null} bytesOf where the blob writes a
 *   character with other bytes than its charset's table would (a character
 *   two rows of Shift_JIS hold): its bytes, as CharsetTable.encode has them
 * @property {BlobText | null} [utf8] the blob read as UTF-8 too, where its
 *   MIME type names UTF-16 and its bytes are UTF-8 without a NUL (see
 *   utf8Reading)
 */

const UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const EMPTY = new Uint8Array(0);

// The first of the characters that stand for a byte that does not decode.
const ESCAPE_BASE = 0xdc00;

// A text type: its text is read even where bytes do not decode.
const TEXT_TYPE =
  /^(?:text\/.*|message\/.*|application\/(?:json|ld\+json|x-ndjson|xml|javascript|ecmascript|x-javascript|x-www-form-urlencoded|yaml|x-yaml|toml|csv|sql|graphql)|[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]*\+(?:json|xml|yaml))$/;

// Charset names other programs write that TextDecoder does not know.
/** @type {Record<string, string>} */
const LABELS = { cp932: 'shift_jis', 'windows-932': 'shift_jis', 'utf-16-le': 'utf-16le', 'utf-16-be': 'utf-16be' };

// A MIME type's parts between ";" and which of them is its charset parameter
// (the last, or -1).
/**
 * @param {string} mimeType
 * @returns {{ parts: string[], at: number }}
 */
function mimeParts(mimeType) {
  const parts = mimeType.split(';');
  let at = -1;
  for (let k = 1; k < parts.length; k++) {
    const eq = parts[k].indexOf('=');
    if (eq >= 0 && parts[k].slice(0, eq).trim().toLowerCase() === 'charset') at = k;
  }
  return { parts, at };
}

// The charset a label names, as TextDecoder names it, or null.
/**
 * @param {string} label
 * @returns {string | null}
 */
function encodingOf(label) {
  const lower = label.trim().toLowerCase();
  for (const name of [LABELS[lower] ?? lower, LABELS[lower.replaceAll('_', '-')] ?? lower.replaceAll('_', '-')]) {
    try {
      return new TextDecoder(name).encoding;
    } catch {
      // not a label this runtime knows
    }
  }
  return null;
}

// The text a blob holds, or null for a blob that is binary (see above).
/**
 * @param {string} blob Base64
 * @param {unknown} mimeType
 * @returns {BlobText | null}
 */
export function readBlob(blob, mimeType) {
  const bytes = Buffer.from(blob, 'base64');
  if (bytes.length === 0) return null;
  const bom = bomEncoding(bytes);
  if (bom !== null) return decodeIn(bom.encoding, bytes.subarray(0, bom.length), bytes.subarray(bom.length));
  const { parts, at } = mimeParts(typeof mimeType === 'string' ? mimeType : '');
  const essence = parts[0].trim().toLowerCase();
  const named = at < 0 ? null : encodingOf(parts[at].slice(parts[at].indexOf('=') + 1).trim().replace(/^"(.*)"$/, '$1'));
  if (named !== null) {
    const read = decodeIn(named, EMPTY, bytes);
    if (named === 'utf-16le' || named === 'utf-16be') read.utf8 = utf8Reading(bytes);
    return read;
  }
  try {
    return { text: UTF8.decode(bytes), encoding: 'utf-8', bom: EMPTY, tail: EMPTY, bytes, bytesOf: null };
  } catch {
    // not UTF-8 throughout: read only as a text type, or without a type when mostly text
  }
  if (essence === '' ? !mostlyText(bytes) : !TEXT_TYPE.test(essence)) return null;
  return decodeIn('utf-8', EMPTY, bytes);
}

// A blob whose type names UTF-16 while its bytes are UTF-8 without a NUL byte
// (a label that lies: UTF-16 text of ASCII holds a NUL in every other byte):
// its UTF-8 reading, or null.
/**
 * @param {Uint8Array} bytes
 * @returns {BlobText | null}
 */
function utf8Reading(bytes) {
  if (bytes.includes(0)) return null;
  try {
    return { text: UTF8.decode(bytes), encoding: 'utf-8', bom: EMPTY, tail: EMPTY, bytes, bytesOf: null };
  } catch {
    return null;
  }
}

/**
 * @param {Uint8Array} bytes
 * @returns {{ encoding: string, length: number } | null}
 */
function bomEncoding(bytes) {
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return { encoding: 'utf-8', length: 3 };
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return { encoding: 'utf-16le', length: 2 };
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return { encoding: 'utf-16be', length: 2 };
  return null;
}

// Whether at most half of the bytes are ones that do not decode as UTF-8 and
// control characters other than white space and escape.
/**
 * @param {Uint8Array} bytes
 * @returns {boolean}
 */
function mostlyText(bytes) {
  let other = 0;
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i];
    const length = utf8Length(bytes, i);
    if (length === 0 || (b < 0x20 && (b < 0x09 || b > 0x0d) && b !== 0x1b)) other++;
    i += length || 1;
  }
  return 2 * other <= bytes.length;
}

/**
 * @param {string} encoding
 * @param {Uint8Array} bom
 * @param {Uint8Array} bytes
 * @returns {BlobText}
 */
function decodeIn(encoding, bom, bytes) {
  if (encoding === 'utf-8') return { text: utf8Text(bytes), encoding, bom, tail: EMPTY, bytes, bytesOf: null };
  if (encoding === 'utf-16le' || encoding === 'utf-16be') {
    const even = bytes.length & ~1;
    const units = new Uint16Array(even / 2);
    const hi = encoding === 'utf-16le' ? 1 : 0;
    for (let k = 0; k < units.length; k++) units[k] = (bytes[2 * k + hi] << 8) | bytes[2 * k + 1 - hi];
    return { text: unitsText(units, units.length), encoding, bom, tail: bytes.subarray(even), bytes: bytes.subarray(0, even), bytesOf: null };
  }
  const table = tableFor(encoding);
  if (table !== null) return { ...tableText(table, bytes), encoding, bom, tail: EMPTY, bytes };
  return { text: new TextDecoder(encoding).decode(bytes), encoding, bom, tail: EMPTY, bytes, bytesOf: null };
}

// Where each unit of a blob's text was read from: the offset of its first
// byte in the text's bytes (both units of a pair that of their sequence),
// and the bytes' length after the last; null for a charset only TextDecoder
// reads.
/**
 * @param {BlobText} read
 * @returns {Int32Array | null}
 */
function unitOffsets({ text, encoding, bytes }) {
  const offsets = new Int32Array(text.length + 1);
  if (encoding === 'utf-8') utf8Text(bytes, offsets);
  else if (encoding === 'utf-16le' || encoding === 'utf-16be') for (let k = 0; k <= text.length; k++) offsets[k] = 2 * k;
  else {
    const table = tableFor(encoding);
    if (table === null) return null;
    tableText(table, bytes, offsets);
  }
  offsets[text.length] = bytes.length;
  return offsets;
}

// ---------------------------------------------------------------------------
// Code units to a text, and back

/**
 * @param {Uint16Array} units
 * @param {number} length
 * @returns {string}
 */
function unitsText(units, length) {
  /** @type {string[]} */
  const parts = [];
  // (A part at a time: an argument list has a bound.)
  for (let k = 0; k < length; k += 8192) parts.push(String.fromCharCode(...units.subarray(k, Math.min(length, k + 8192))));
  return parts.join('');
}

// Whether the unit at `i` stands for a byte that did not decode: a low
// surrogate in U+DC80..U+DCFF that no high surrogate comes before.
/**
 * @param {string} text
 * @param {number} i
 * @returns {boolean}
 */
function isEscape(text, i) {
  const c = text.charCodeAt(i);
  if (c < ESCAPE_BASE + 0x80 || c > ESCAPE_BASE + 0xff) return false;
  const before = i > 0 ? text.charCodeAt(i - 1) : 0;
  return before < 0xd800 || before > 0xdbff;
}

// ---------------------------------------------------------------------------
// UTF-8

// The length of the UTF-8 sequence at `i`, or 0 where none starts.
/**
 * @param {Uint8Array} b
 * @param {number} i
 * @returns {number}
 */
function utf8Length(b, i) {
  const c = b[i];
  if (c < 0x80) return 1;
  const n = b.length;
  const cont = (/** @type {number} */ k) => k < n && (b[k] & 0xc0) === 0x80;
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const d = b[i + 1];
    const lo = c === 0xe0 ? 0xa0 : 0x80;
    const hi = c === 0xed ? 0x9f : 0xbf;
    return i + 1 < n && d >= lo && d <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const d = b[i + 1];
    const lo = c === 0xf0 ? 0x90 : 0x80;
    const hi = c === 0xf4 ? 0x8f : 0xbf;
    return i + 1 < n && d >= lo && d <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// The text of UTF-8 bytes; with `offsets`, where each of its units was read
// from is written there too.
/**
 * @param {Uint8Array} bytes
 * @param {Int32Array | null} [offsets]
 * @returns {string}
 */
function utf8Text(bytes, offsets = null) {
  if (offsets === null) {
    try {
      return UTF8.decode(bytes);
    } catch {
      // some bytes do not decode: each stands as its escape
    }
  }
  // (No sequence is written in fewer bytes than its code units.)
  const units = new Uint16Array(bytes.length);
  let o = 0;
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i];
    const length = utf8Length(bytes, i);
    if (offsets !== null) offsets[o] = offsets[o + 1] = i;
    if (length === 0) units[o++] = ESCAPE_BASE + b;
    else if (length === 1) units[o++] = b;
    else if (length === 2) units[o++] = ((b & 0x1f) << 6) | (bytes[i + 1] & 0x3f);
    else if (length === 3) units[o++] = ((b & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f);
    else {
      const cp = ((b & 0x07) << 18) | ((bytes[i + 1] & 0x3f) << 12) | ((bytes[i + 2] & 0x3f) << 6) | (bytes[i + 3] & 0x3f);
      units[o++] = 0xd800 + ((cp - 0x10000) >> 10);
      units[o++] = 0xdc00 + ((cp - 0x10000) & 0x3ff);
    }
    i += length || 1;
  }
  return unitsText(units, o);
}

// ---------------------------------------------------------------------------
// Charsets of one and two bytes (and EUC-JP's three), by tables taken from
// this runtime's own decoder, so that a text is read as TextDecoder reads it.

/**
 * @typedef {object} CharsetTable
 * @property {Uint16Array} single the unit of each byte past ASCII (0: none)
 * @property {Uint16Array | null} double the unit of each pair, by its two bytes
 * @property {Uint16Array | null} triple EUC-JP: the unit after 0x8F, by the next two
 * @property {Uint32Array} encode the bytes of each unit: 1 byte as itself,
 *   two as 0x10000 + both, three (after 0x8F) as 0x1000000 + the last two; 0 none
 */

/** @type {Map<string, CharsetTable>} */
const tables = new Map();
const DOUBLE_BYTE = new Set(['shift_jis', 'euc-jp']);
// The charsets of more than one byte read only by TextDecoder (the others
// past UTF-8 and UTF-16 are of one byte).
const DECODER_ONLY = new Set(['gbk', 'gb18030', 'big5', 'euc-kr', 'iso-2022-jp']);

/**
 * @param {string} encoding
 * @returns {CharsetTable | null}
 */
function tableFor(encoding) {
  if (DECODER_ONLY.has(encoding)) return null;
  let table = tables.get(encoding);
  if (table === undefined) tables.set(encoding, (table = buildTable(encoding)));
  return table;
}

// Each sequence of bytes, `prefix` then a byte of [from, to) and (where
// `next` is given) one of `next`, the last varying fastest, decoded on its
// own between line feeds (no byte after a first one in these charsets is a
// line feed): the unit it reads as where it reads as one character (else 0),
// in order.
/**
 * @param {{ decode: (bytes: Uint8Array) => string }} decoder
 * @param {number[]} prefix
 * @param {[number, number]} first
 * @param {[number, number] | null} next
 * @returns {Uint16Array}
 */
function decodedEach(decoder, prefix, [from, to], next) {
  const [nextFrom, nextTo] = next ?? [0, 1];
  const size = prefix.length + (next === null ? 1 : 2);
  const count = (to - from) * (nextTo - nextFrom);
  const bytes = new Uint8Array(count * (size + 1)).fill(0x0a);
  let at = 0;
  for (let a = from; a < to; a++) {
    for (let b = nextFrom; b < nextTo; b++) {
      for (let k = 0; k < prefix.length; k++) bytes[at++] = prefix[k];
      bytes[at++] = a;
      if (next !== null) bytes[at++] = b;
      at++;
    }
  }
  let pieces = decoder.decode(bytes).split('\n');
  // (Should the decoder have taken a line feed into a sequence, each is decoded alone.)
  if (pieces.length !== count + 1) {
    pieces = Array.from({ length: count }, (_, k) => decoder.decode(bytes.subarray(k * (size + 1), k * (size + 1) + size)));
  }
  const out = new Uint16Array(count);
  for (let k = 0; k < count; k++) {
    const p = pieces[k];
    if (p.length === 1 && p !== '\ufffd') out[k] = p.charCodeAt(0);
  }
  return out;
}

/**
 * @param {string} encoding
 * @returns {CharsetTable}
 */
function buildTable(encoding) {
  const decoder = new TextDecoder(encoding);
  const single = new Uint16Array(256);
  for (let b = 0; b < 0x80; b++) single[b] = b;
  single.set(decodedEach(decoder, [], [0x80, 0x100], null), 0x80);
  const encode = new Uint32Array(65536);
  for (let b = 0xff; b > 0; b--) if (single[b]) encode[single[b]] = b;
  if (!DOUBLE_BYTE.has(encoding)) return { single, double: null, triple: null, encode };
  const pairs = decodedEach(decoder, [], [0x80, 0x100], [0x40, 0x100]);
  const double = new Uint16Array(65536);
  for (let k = 0; k < pairs.length; k++) {
    const at = ((0x80 + Math.floor(k / 0xc0)) << 8) | (0x40 + (k % 0xc0));
    double[at] = pairs[k];
    if (pairs[k] && !encode[pairs[k]]) encode[pairs[k]] = 0x10000 + at;
  }
  if (encoding !== 'euc-jp') return { single, double, triple: null, encode };
  const triples = decodedEach(decoder, [0x8f], [0xa1, 0xff], [0xa1, 0xff]);
  const triple = new Uint16Array(65536);
  for (let k = 0; k < triples.length; k++) {
    const at = ((0xa1 + Math.floor(k / 0x5e)) << 8) | (0xa1 + (k % 0x5e));
    triple[at] = triples[k];
    if (triples[k] && !encode[triples[k]]) encode[triples[k]] = 0x1000000 + at;
  }
  return { single, double, triple, encode };
}

// The text of bytes in a table's charset; with `offsets`, where each of its
// units was read from is written there too.
/**
 * @param {CharsetTable} table
 * @param {Uint8Array} bytes
 * @param {Int32Array | null} [offsets]
 * @returns {{ text: string, bytesOf: Map<number, number> | null }}
 */
function tableText(table, bytes, offsets = null) {
  const { single, double, triple, encode } = table;
  const units = new Uint16Array(bytes.length);
  /** @type {Map<number, number> | null} */
  let bytesOf = null;
  const n = bytes.length;
  let o = 0;
  for (let i = 0; i < n; ) {
    const b = bytes[i];
    let u = single[b];
    let written = b;
    let length = 1;
    if (u === 0 && b !== 0) {
      if (double !== null && i + 1 < n && double[(b << 8) | bytes[i + 1]]) {
        written = 0x10000 + ((b << 8) | bytes[i + 1]);
        u = double[written & 0xffff];
        length = 2;
      } else if (triple !== null && b === 0x8f && i + 2 < n && triple[(bytes[i + 1] << 8) | bytes[i + 2]]) {
        written = 0x1000000 + ((bytes[i + 1] << 8) | bytes[i + 2]);
        u = triple[written & 0xffff];
        length = 3;
      } else {
        u = ESCAPE_BASE + b;
        written = -1;
      }
    }
    if (written >= 0 && encode[u] !== written) {
      if (bytesOf === null) bytesOf = new Map();
      if (!bytesOf.has(u)) bytesOf.set(u, written);
    }
    if (offsets !== null) offsets[o] = i;
    units[o++] = u;
    i += length;
  }
  return { text: unitsText(units, o), bytesOf };
}

// ---------------------------------------------------------------------------
// Writing a blob again

// The blob that holds a BlobText's text masked (`replaced`: the spans of its
// values and their placeholders), in Base64: its bytes with only each span's
// bytes replaced, in the blob's charset, where it can write each replacement;
// else the masked text in UTF-8 (the bytes that did not decode as they were)
// with `charset` "utf-8" (the MIME type must then say so).
/**
 * @param {BlobText} read
 * @param {readonly Replacement[]} replaced
 * @returns {{ blob: string, charset: string | null }}
 */
export function writtenBlob(read, replaced) {
  const offsets = unitOffsets(read);
  if (offsets !== null) {
    /** @type {Uint8Array[]} */
    const parts = [read.bom];
    let at = 0;
    for (const r of replaced) {
      const bytes = encodedIn(read, r.masked);
      if (bytes === null) break;
      parts.push(read.bytes.subarray(at, offsets[r.start]), bytes);
      at = offsets[r.end];
    }
    if (parts.length === 1 + 2 * replaced.length) {
      parts.push(read.bytes.subarray(at), read.tail);
      return { blob: Buffer.concat(parts).toString('base64'), charset: null };
    }
  }
  const bytes = /** @type {Uint8Array} */ (encodedIn({ ...read, encoding: 'utf-8', bytesOf: null }, replacedText(read.text, replaced)));
  return { blob: Buffer.from(bytes).toString('base64'), charset: 'utf-8' };
}

// A blob with the spans that `spansOf` gives in its text replaced (written by
// writtenBlob; `blob` itself where it gives none), in each reading of it: a
// blob whose type names UTF-16 while its bytes are UTF-8 is read as UTF-8
// first, then what that leaves in the named charset. `charset`: the charset
// the MIME type must then name (see writtenBlob), or null. A blob that is no
// text (readBlob reads it as null) is as it is.
/**
 * @param {string} blob Base64
 * @param {unknown} mimeType
 * @param {(text: string) => readonly Replacement[]} spansOf
 * @param {BlobText | null} [read] the blob as readBlob reads it, where the caller has read it
 * @returns {{ blob: string, charset: string | null }}
 */
export function replacedBlob(blob, mimeType, spansOf, read = readBlob(blob, mimeType)) {
  if (read === null) return { blob, charset: null };
  if (!read.utf8) return replacedReading(read, blob, spansOf);
  const first = replacedReading(read.utf8, blob, spansOf);
  const left = first.blob === blob ? read : readBlob(first.blob, mimeType);
  if (left === null) return first;
  const second = replacedReading(left, first.blob, spansOf);
  return { blob: second.blob, charset: second.charset ?? first.charset };
}

/**
 * @param {BlobText} read
 * @param {string} blob
 * @param {(text: string) => readonly Replacement[]} spansOf
 * @returns {{ blob: string, charset: string | null }}
 */
function replacedReading(read, blob, spansOf) {
  const replaced = spansOf(read.text);
  return replaced.length > 0 ? writtenBlob(read, replaced) : { blob, charset: null };
}

// `text` in the blob's charset, its escapes as the bytes they stand for; null
// where the charset cannot write a character.
/**
 * @param {BlobText} read
 * @param {string} text
 * @returns {Uint8Array | null}
 */
function encodedIn({ encoding, bytesOf }, text) {
  if (encoding === 'utf-16le' || encoding === 'utf-16be') {
    const out = Buffer.alloc(2 * text.length);
    for (let k = 0; k < text.length; k++) {
      if (encoding === 'utf-16le') out.writeUInt16LE(text.charCodeAt(k), 2 * k);
      else out.writeUInt16BE(text.charCodeAt(k), 2 * k);
    }
    return out;
  }
  const table = encoding === 'utf-8' ? null : tableFor(encoding);
  if (encoding !== 'utf-8' && table === null) return null;
  const out = new Uint8Array(3 * text.length);
  let o = 0;
  let from = 0;
  const utf8 = new TextEncoder();
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (isEscape(text, i)) {
      if (table === null) {
        o += utf8.encodeInto(text.slice(from, i), out.subarray(o)).written;
        from = i + 1;
      }
      out[o++] = c - ESCAPE_BASE;
      continue;
    }
    if (table === null) continue;
    const e = (bytesOf !== null && bytesOf.get(c)) || table.encode[c];
    if (e === 0 && c !== 0) return null;
    if (e < 0x100) out[o++] = e;
    else if (e < 0x1000000) {
      out[o++] = (e >> 8) & 0xff;
      out[o++] = e & 0xff;
    } else {
      out[o++] = 0x8f;
      out[o++] = (e >> 8) & 0xff;
      out[o++] = e & 0xff;
    }
  }
  if (table === null) o += utf8.encodeInto(text.slice(from), out.subarray(o)).written;
  return out.subarray(0, o);
}

// A MIME type that names `charset`: its charset parameter's value replaced,
// or the parameter added.
/**
 * @param {unknown} mimeType
 * @param {string} charset
 * @returns {string}
 */
export function withCharset(mimeType, charset) {
  if (typeof mimeType !== 'string' || mimeType.trim() === '') return `text/plain; charset=${charset}`;
  const { parts, at } = mimeParts(mimeType);
  if (at < 0) return `${mimeType}; charset=${charset}`;
  parts[at] = `${parts[at].slice(0, parts[at].indexOf('=') + 1)}${charset}`;
  return parts.join(';');
}

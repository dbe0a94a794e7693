// @ts-check
// Where each unit of a decoded view was written, shared by every reading that
// decodes (percent escapes, a form's "+", backslash escapes, a JSON string's
// escapes, a blob's bytes), and a masked text as the written one with only
// the spans of its values replaced. A value found in a view is replaced over
// the written span it was read from, from the start of its first unit to the
// end of its last; every escape, "+" or byte outside such spans stays as it
// was written. Views inside views compose: each layer maps what the layer
// below it replaced into its own text.

/**
 * A span of a text and what it is replaced with, once masked.
 * @typedef {{ start: number, end: number, masked: string }} Replacement
 */

/**
 * A view of a written text: for each UTF-16 unit of `text`, the [start, end)
 * of the written text it was read from (both units of a pair, and every unit
 * decoded from one escape, share the escape's span).
 * @typedef {{ text: string, starts: Int32Array, ends: Int32Array }} MappedView
 */

/** @typedef {(masked: string) => string} WriteBack how a layer writes a replacement */

/** @type {WriteBack} */
const AS_IT_IS = (masked) => masked;

// A text with each of `replaced` (in order, apart) written in place of its span.
/**
 * @param {string} text
 * @param {readonly Replacement[]} replaced
 * @returns {string}
 */
export function replacedText(text, replaced) {
  if (replaced.length === 0) return text;
  /** @type {string[]} */
  const out = [];
  let at = 0;
  for (const r of replaced) {
    out.push(text.slice(at, r.start), r.masked);
    at = r.end;
  }
  out.push(text.slice(at));
  return out.join('');
}

// Adds a replacement after those of `out` (which start no later than it):
// one inside the last is what the last already masked, and one that overlaps
// it is joined to it.
/**
 * @param {Replacement[]} out
 * @param {number} start
 * @param {number} end
 * @param {string} masked
 */
function pushReplacement(out, start, end, masked) {
  const last = out[out.length - 1];
  if (last !== undefined && start < last.end) {
    if (end <= last.end) return;
    last.end = end;
    last.masked += masked;
    return;
  }
  out.push({ start, end, masked });
}

// The replacements of a view (in the view's units, in order) as replacements
// of the written text: each over the written span from the start of its first
// unit to the end of its last, its masked text written back as the layer
// writes it (`write`).
/**
 * @param {MappedView} view
 * @param {readonly Replacement[] | undefined} replaced
 * @param {WriteBack} [write]
 * @returns {Replacement[]}
 */
export function writtenReplacements(view, replaced, write = AS_IT_IS) {
  /** @type {Replacement[]} */
  const out = [];
  const n = view.text.length;
  for (const r of replaced ?? []) {
    const start = r.start < n ? view.starts[r.start] : n > 0 ? view.ends[n - 1] : 0;
    const end = r.end > r.start ? view.ends[r.end - 1] : start;
    pushReplacement(out, start, Math.max(start, end), write(r.masked));
  }
  return out;
}

// Two lists of replacements of one text as one, in order: where one lies
// inside another, the outer one stands (it masked what the inner one did).
/**
 * @param {readonly Replacement[] | undefined} first
 * @param {readonly Replacement[] | undefined} second
 * @returns {Replacement[]}
 */
export function mergedReplacements(first = [], second = []) {
  if (second.length === 0) return [...first];
  if (first.length === 0) return [...second];
  const all = [...first, ...second].sort((x, y) => x.start - y.start || y.end - x.end);
  /** @type {Replacement[]} */
  const out = [];
  for (const r of all) pushReplacement(out, r.start, r.end, r.masked);
  return out;
}

// Replacements shifted by `offset` (those of a part of a text, as the text's).
/**
 * @param {Replacement[]} out
 * @param {readonly Replacement[] | undefined} replaced
 * @param {number} offset
 */
export function addShifted(out, replaced, offset) {
  for (const r of replaced ?? []) out.push({ start: r.start + offset, end: r.end + offset, masked: r.masked });
}

// Builds a MappedView unit by unit: units copied from the written text, and
// units read from a span of it.
export class ViewWriter {
  /** @param {number} capacity a first guess at the view's length */
  constructor(capacity) {
    this.units = new Uint16Array(Math.max(16, capacity));
    this.starts = new Int32Array(this.units.length);
    this.ends = new Int32Array(this.units.length);
    this.length = 0;
  }

  /** @param {number} more */
  room(more) {
    if (this.length + more <= this.units.length) return;
    const size = Math.max(2 * this.units.length, this.length + more);
    const grow = (/** @type {any} */ from, /** @type {any} */ to) => {
      to.set(from.subarray(0, this.length));
      return to;
    };
    this.units = grow(this.units, new Uint16Array(size));
    this.starts = grow(this.starts, new Int32Array(size));
    this.ends = grow(this.ends, new Int32Array(size));
  }

  // The written text's units from `from` to `to`, each at its own place.
  /**
   * @param {string} text
   * @param {number} from
   * @param {number} to
   */
  copy(text, from, to) {
    this.room(to - from);
    for (let k = from; k < to; k++) {
      this.units[this.length] = text.charCodeAt(k);
      this.starts[this.length] = k;
      this.ends[this.length] = k + 1;
      this.length++;
    }
  }

  // The units of `value`, each read from the written span [start, end).
  /**
   * @param {string} value
   * @param {number} start
   * @param {number} end
   */
  put(value, start, end) {
    this.room(value.length);
    for (let k = 0; k < value.length; k++) {
      this.units[this.length] = value.charCodeAt(k);
      this.starts[this.length] = start;
      this.ends[this.length] = end;
      this.length++;
    }
  }

  /** @returns {MappedView} */
  view() {
    /** @type {string[]} */
    const parts = [];
    for (let k = 0; k < this.length; k += 8192) {
      parts.push(String.fromCharCode.apply(null, /** @type {any} */ (this.units.subarray(k, Math.min(this.length, k + 8192)))));
    }
    return { text: parts.join(''), starts: this.starts.subarray(0, this.length), ends: this.ends.subarray(0, this.length) };
  }
}

// The view of a text with `replaced` written in (replacedText): each unit
// copied at its own place, each unit of a replacement at its span.
/**
 * @param {string} text
 * @param {readonly Replacement[] | undefined} replaced
 * @returns {MappedView}
 */
export function viewOfReplaced(text, replaced = []) {
  const writer = new ViewWriter(text.length + 16 * replaced.length);
  let at = 0;
  for (const r of replaced) {
    writer.copy(text, at, r.start);
    writer.put(r.masked, r.start, r.end);
    at = r.end;
  }
  writer.copy(text, at, text.length);
  return writer.view();
}

// ---------------------------------------------------------------------------
// How each layer writes a replacement back

// The escapes of a character's UTF-8.
/**
 * @param {string} ch
 * @returns {string}
 */
const utf8Escapes = (ch) => [...Buffer.from(ch)].map((b) => `%${b.toString(16).toUpperCase().padStart(2, '0')}`).join('');

// A replacement in percent-encoded text: "%", white space, controls and
// characters past ASCII as the escapes of their UTF-8 (a placeholder is
// written as it is).
/** @type {WriteBack} */
export const percentWritten = (masked) => masked.replace(/[^\x21-\x24\x26-\x7e]/gu, utf8Escapes);

// A replacement in a form's name or value: a space as "+", and "+", "&", "="
// as escapes, as percentWritten writes the rest.
/** @type {WriteBack} */
export const formWritten = (masked) => masked.replace(/[^\x21-\x24\x27-\x2a\x2c-\x3c\x3e-\x7e]/gu, (ch) => (ch === ' ' ? '+' : utf8Escapes(ch)));

/** @type {Record<string, string>} */
const BACKSLASHED = { '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };
// A replacement among backslash escapes: a backslash, a line break and a tab
// as their escapes, other controls as "\xNN".
/** @type {WriteBack} */
export const backslashWritten = (masked) =>
  masked.replace(/[\x00-\x1f\x7f\\]/g, (c) => BACKSLASHED[c] ?? `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`);

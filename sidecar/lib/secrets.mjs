// @ts-check
// The projection's secrets (credentials, header values, tokens) kept out of
// every text the sidecar writes: its log lines, the client's error texts and
// the audit record. A secret is replaced wherever it stands, written as it is
// or encoded as the texts that quote it encode it (percent-encoding, form
// encoding, JSON string escapes, the backslash escapes of Python's repr and
// of YAML, one inside another): whoever reads the text decoded reads the
// secret as well. A text's decoded views are those the PII judge reads
// (pii/percent.mjs, pii/escapes.mjs), so a secret that holds line breaks (a
// PEM key) is found where "\n" escapes write them.
import { keptCuts, maskedUntilClean } from './pii/index.mjs';
import { escapesDecoded } from './pii/escapes.mjs';
import { percentCharAt } from './pii/percent.mjs';
import { replacedText } from './pii/positions.mjs';
import { reachedSpans, SecretMatcher } from './secret-matcher.mjs';

// How many layers of encoding are undone when looking for a secret: more than
// a text quoted within a text within a text holds, and a bound on the work.
const ENCODING_LAYERS = 8;
// The fewest characters of a secret's decoded reading that is looked for.
const LEAST_READING = 8;
const UTF16 = new TextDecoder('utf-16le');
// Readings up to this long are made a string of their units at once.
const SHORT_READING = 1024;
// A text without these characters holds nothing encoded.
const MAY_BE_ENCODED = /[%+\\]/;

// A text looked for (a secret, or a reading of one) of LONG_TEXT characters or
// more is looked for as the pieces it is cut into, each replaced wherever it
// stands: where the text stands, its pieces stand at their places in it, and
// as each overlaps the next by a character, they are replaced as one span.
// The cuts are where the characters before them say (a rolling hash of the
// last 32, seeded anew in each process, so that no text can be chosen to
// avoid them), not where the text starts: texts that share a long stretch
// (a value, the credential a pair of it holds, that credential without its
// quotes, each in every reading) are cut alike there and share its pieces,
// and a text that repeats a stretch is cut into the same pieces again and
// again. So the automaton holds each stretch once, however many of the texts
// hold it: a value of layered percent escapes and the credentials it holds,
// in each of their eight readings, once took 40 times its length in texts.
// A piece is at least LEAST_PIECE characters long, and at most MOST_PIECE
// but for the last (which takes the rest when less than LEAST_PIECE would be
// left). (The automaton is given them joined in runs: see Pieces.)
const LONG_TEXT = 4096;
const LEAST_PIECE = 64;
const MOST_PIECE = 1024;
// Past LEAST_PIECE, a cut where the hash's top 8 bits are 0: one in 256.
const CUT_BITS = 0xff000000;
const GEAR = crypto.getRandomValues(new Int32Array(256));

/**
 * Gives where each piece of a long text starts and ends to `take`, in order.
 * @param {string} text
 * @param {(start: number, end: number) => void} take
 */
function cutIntoPieces(text, take) {
  const n = text.length;
  let start = 0;
  let hash = 0;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    hash = ((hash << 1) + GEAR[(c ^ (c >>> 8)) & 0xff]) | 0;
    const length = i + 1 - start;
    if ((length >= LEAST_PIECE && (hash & CUT_BITS) === 0) || length >= MOST_PIECE) {
      if (n - i - 1 < LEAST_PIECE) break;
      take(start, i + 1);
      start = i;
    }
  }
  take(start, n);
}

// The automata built, each with the secrets it was built from, in order: a
// set that holds the same secrets as another (the gateway's diagnostics keep
// a connection's secrets in its own set and in the set of all connections)
// shares its automaton instead of building another one.
/** @typedef {{ values: string[], matcher: SecretMatcher }} Built */
/** @type {Set<WeakRef<Built>>} */
const BUILT = new Set();

/**
 * The automaton built from `values` before, while a set still holds it.
 * @param {string[]} values
 * @returns {Built | undefined}
 */
function builtBefore(values) {
  for (const ref of BUILT) {
    const built = ref.deref();
    if (built === undefined) BUILT.delete(ref);
    else if (built.values.length === values.length && built.values.every((value, k) => value === values[k])) return built;
  }
  return undefined;
}

export class Secrets {
  /**
   * @param {Secrets[]} [alongside] sets whose secrets are replaced wherever
   *   this set's are, each read with its own automaton: a set that several
   *   share (the gateway's own credentials, replaced in every text) is built
   *   once, not into each of them, and a text is read once per set, whatever
   *   the number of secrets
   */
  constructor(alongside = []) {
    /** @type {Set<string>} */
    this.values = new Set();
    /** @type {SecretMatcher | null} */
    this.matcher = null;
    /** @type {Built | null} */
    this.built = null;
    this.alongside = alongside;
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
    const secrets = [...this.values];
    let built = builtBefore(secrets);
    if (built === undefined) {
      built = { values: secrets, matcher: matcherOf(secrets) };
      BUILT.add(new WeakRef(built));
    }
    // (Kept while this set holds the automaton: a set that takes the same
    // secrets in meanwhile finds it.)
    this.built = built;
    this.matcher = built.matcher;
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
    const matchers = [this.matcher, ...this.alongside.map((set) => set.matcher)].filter((m) => m !== null);
    if (matchers.length === 0) return [];
    // How far the replaced characters starting at each place reach (0:
    // none), made when a secret is first found.
    /** @type {Int32Array | null} */
    let reach = null;
    /** @type {DecodedView} */
    let view = { text: plain, starts: null, ends: null };
    const encoded = MAY_BE_ENCODED.test(plain);
    for (let layer = 0; ; layer++) {
      const { starts, ends } = view;
      for (const matcher of matchers) {
        matcher.forEach(view.text, (at, last) => {
          const start = starts ? starts[at] : at;
          const end = ends ? ends[last] : last + 1;
          reach ??= new Int32Array(plain.length);
          if (end > reach[start]) reach[start] = end;
        });
      }
      if (!encoded || layer === ENCODING_LAYERS) break;
      const next = decodedView(view);
      if (next === null) break;
      view = next;
    }
    return reach === null ? [] : reachedSpans(reach);
  }
}

/**
 * The automaton of `values`, each as written and in its readings.
 * @param {string[]} values
 * @returns {SecretMatcher}
 */
function matcherOf(values) {
  // A secret that holds what reads as an escape ("%41", "+", "\u0041",
  // "\n") reads otherwise in a decoded view: each view is searched for the
  // secret as that view reads it too. Only long enough readings, so that a
  // secret of escapes does not replace a common text ("%31" reads "1").
  // Each reading is decoded from the one before it alone, without the
  // places it stands at.
  /** @type {Set<string>} */
  const texts = new Set();
  const pieces = new Pieces();
  const take = (/** @type {string} */ text) => {
    if (text.length < LONG_TEXT) texts.add(text);
    else pieces.take(text);
  };
  for (const secret of values) {
    take(secret);
    /** @type {string | null} */
    let reading = secret;
    for (let layer = 0; layer < ENCODING_LAYERS && (reading = decodedReading(reading)) !== null; layer++) {
      if (reading.length >= LEAST_READING) take(reading);
    }
  }
  // One automaton for them all, built once here: a text is read once
  // whatever the number of secrets, and a call costs nothing per secret.
  return new SecretMatcher([...texts, ...pieces.runs()], texts.size);
}

// How a piece stands beside the others in the long texts: the one that
// always follows (or precedes) it, none yet, several (or the end or the start
// of a text, as well as one), or only the end (the start).
const NOT_YET = -1;
const SEVERAL = -2;
const TEXT_EDGE = -3;
// The most characters of a run of pieces given to the automaton as one text
// (each text of the automaton shorter than 65536: its lengths in 16 bits).
const MOST_RUN = 65000;

/**
 * The pieces of the long texts, each once, and which follows which. The
 * automaton is given runs of them rather than each: a piece that is always
 * followed by the same one, itself always preceded by it, is joined to it, so
 * that every long text is a row of whole runs, each where the text holds it
 * (a run, like a piece, is replaced wherever it stands). A long key is a few
 * runs, not thousands of pieces that the automaton would link a character
 * of each in turn, while texts that share a stretch share its runs.
 */
class Pieces {
  constructor() {
    /** @type {string[]} */
    this.texts = [];
    /** @type {Map<string, number>} */
    this.numbers = new Map();
    /** @type {string[]} */
    this.pieces = [];
    // Of each piece: the text it was first found in and where, so that a run
    // is a slice of that text (a run stands whole wherever its first piece does).
    /** @type {number[]} */
    this.foundIn = [];
    /** @type {number[]} */
    this.foundAt = [];
    /** @type {number[]} */
    this.after = [];
    /** @type {number[]} */
    this.before = [];
  }

  /**
   * Cuts a long text into pieces, and notes which follows which.
   * @param {string} text
   */
  take(text) {
    const { numbers, pieces, foundIn, foundAt, after, before } = this;
    const t = this.texts.push(text) - 1;
    const note = (/** @type {number[]} */ beside, /** @type {number} */ k, /** @type {number} */ other) => {
      beside[k] = beside[k] === NOT_YET || beside[k] === other ? other : SEVERAL;
    };
    let previous = TEXT_EDGE;
    cutIntoPieces(text, (start, end) => {
      const piece = text.slice(start, end);
      let k = numbers.get(piece);
      if (k === undefined) {
        k = pieces.push(piece) - 1;
        numbers.set(piece, k);
        foundIn.push(t);
        foundAt.push(start);
        after.push(NOT_YET);
        before.push(NOT_YET);
      }
      note(before, k, previous);
      if (previous !== TEXT_EDGE) note(after, previous, k);
      previous = k;
    });
    note(after, previous, TEXT_EDGE);
  }

  /**
   * The runs of pieces, each piece in one, those longer than MOST_RUN given
   * in parts (which overlap by a character, as the pieces do).
   * @returns {string[]}
   */
  runs() {
    const { texts, pieces, foundIn, foundAt, after, before } = this;
    /** @type {string[]} */
    const runs = [];
    const joined = new Uint8Array(pieces.length);
    const joins = (/** @type {number} */ k) => after[k] >= 0 && before[after[k]] === k;
    const run = (/** @type {number} */ first) => {
      // The run stands in that text from where its first piece was found.
      const text = texts[foundIn[first]];
      let start = foundAt[first];
      let end = start + pieces[first].length;
      joined[first] = 1;
      for (let k = first; joins(k) && joined[after[k]] === 0; ) {
        k = after[k];
        joined[k] = 1;
        const length = pieces[k].length;
        if (end + length - 1 - start > MOST_RUN) {
          runs.push(text.slice(start, end));
          start = end - 1;
        }
        end += length - 1;
      }
      runs.push(text.slice(start, end));
    };
    for (let k = 0; k < pieces.length; k++) if (!(before[k] >= 0 && after[before[k]] === k)) run(k);
    // (Every piece starts a run or is joined to the one before it: none is left.)
    for (let k = 0; k < pieces.length; k++) if (joined[k] === 0) run(k);
    return runs;
  }
}

/**
 * A text decoded, each of its characters (UTF-16 units) with the span of the
 * original text it was decoded from; null spans: the original itself.
 * @typedef {{ text: string, starts: Int32Array | null, ends: Int32Array | null }} DecodedView
 */

/**
 * One layer of encoding undone, as the PII judge's views read it, in one
 * reading of the text: its backslash escapes (escapes.mjs, with what a
 * quoted string's reader reads besides: JSON's and repr's own escapes), its
 * percent escapes where they spell UTF-8 (percent.mjs), and "+" as a space
 * (as form.mjs reads a form's value; here every "+", as quote_plus writes a
 * value standing alone too). Their escapes never overlap ("%", "+" and "\\"
 * are none of the others' characters), and each character written is read
 * by one of them at most: "%2B" reads "+", not a space, until the next
 * layer. Null when there is nothing to decode.
 * @param {DecodedView} view
 * @returns {DecodedView | null}
 */
function decodedView(view) {
  return decoded(view, true);
}

/**
 * The next reading of a secret: `text` with one layer of encoding undone as
 * decodedView undoes it, without the places its characters were read from.
 * Null when there is nothing to decode.
 * @param {string} text
 * @returns {string | null}
 */
function decodedReading(text) {
  return decoded({ text, starts: null, ends: null }, false)?.text ?? null;
}

/**
 * One layer of encoding undone (see decodedView); with `spans`, each unit
 * with the span of the original text it was decoded from, and without them
 * the text alone, in one byte a character where each is below U+0100.
 * @param {DecodedView} view
 * @param {boolean} spans
 * @returns {DecodedView | null}
 */
function decoded({ text, starts, ends }, spans) {
  // The backslash escapes decoded, each unit with the span of `text` it was
  // read from (null: none decoded); percent escapes and "+" stand in it as
  // written, each character a unit of its own.
  const escaped = text.includes('\\') ? escapesDecoded(text, true, true) : null;
  const escapes = escaped !== null && escaped.starts !== null ? escaped : null;
  const source = escapes === null ? text : escapes.text;
  // Without backslash escapes decoded, the characters before the first "+"
  // or percent escape that decodes are copied as they are; with none, there
  // is nothing to decode.
  let first = 0;
  if (escapes === null) {
    while (first < source.length && source.charCodeAt(first) !== 0x2b && !(source.charCodeAt(first) === 0x25 && percentCharAt(source, first) >= 0)) first++;
    if (first === source.length) return null;
  }
  const sourceStarts = escapes === null ? null : /** @type {Int32Array} */ (escapes.starts);
  const sourceEnds = escapes === null ? null : /** @type {Int32Array} */ (escapes.ends);
  const length = source.length;
  // The view written over the escapes' own position maps (each unit written
  // at or before the one it is read from), or into new ones, as spans of the
  // original text.
  const units = new Uint16Array(length);
  const nextStarts = spans ? (sourceStarts ?? new Int32Array(length)) : null;
  const nextEnds = spans ? (sourceEnds ?? new Int32Array(length)) : null;
  let written = 0;
  // Every unit written, or'ed.
  let bits = 0;
  // Writes one unit, decoded from the text's characters `from` to `to` (exclusive).
  const put =
    nextStarts === null || nextEnds === null
      ? (/** @type {number} */ unit) => {
          units[written++] = unit;
          bits |= unit;
        }
      : (/** @type {number} */ unit, /** @type {number} */ from, /** @type {number} */ to) => {
          units[written] = unit;
          nextStarts[written] = starts ? starts[from] : from;
          nextEnds[written] = ends ? ends[to - 1] : to;
          written += 1;
        };
  for (let k = 0; k < first; k++) put(source.charCodeAt(k), k, k + 1);
  for (let k = first; k < length; ) {
    const from = sourceStarts === null ? k : sourceStarts[k];
    const to = sourceEnds === null ? k + 1 : sourceEnds[k];
    const unit = source.charCodeAt(k);
    // (A unit read from one character is that character as written.)
    const cp = unit === 0x25 && to - from === 1 ? percentCharAt(text, from) : -1;
    if (cp >= 0) {
      // The escapes of a character's UTF-8, each a unit of `source`.
      const taken = 3 * (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
      if (cp > 0xffff) {
        put(0xd800 + ((cp - 0x10000) >> 10), from, from + taken);
        put(0xdc00 + ((cp - 0x10000) & 0x3ff), from, from + taken);
      } else put(cp, from, from + taken);
      k += taken;
      continue;
    }
    put(unit === 0x2b && to - from === 1 ? 0x20 : unit, from, to);
    k += 1;
  }
  if (nextStarts === null || nextEnds === null) {
    const read =
      written <= SHORT_READING
        ? String.fromCharCode.apply(null, /** @type {number[]} */ (/** @type {unknown} */ (units.subarray(0, written))))
        : bits < 0x100
          ? Buffer.from(new Uint8Array(units.subarray(0, written)).buffer).toString('latin1')
          : UTF16.decode(units.subarray(0, written));
    return { text: read, starts: null, ends: null };
  }
  return { text: UTF16.decode(units.subarray(0, written)), starts: nextStarts.subarray(0, written), ends: nextEnds.subarray(0, written) };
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

// How far past the part kept of a text the first reading of keptStartReading
// goes before it looks for a cut: room for masking to shorten it.
const START_ROOM = 1024;

/**
 * The start of a text of which only the start is kept (the audit record's
 * error summary), as keptReading writes it, read from no more of the text
 * than can reach into that start: its cost is that of the start, however
 * long the text. `keptEnd(text)` says where the part kept of a text ends when
 * more of it follows (-1 when all of it is kept). The secrets are replaced in
 * the whole text first: a secret that starts in the part kept may run on past
 * any cut, in any encoding (the matcher reads a text once, in time linear in
 * it). Then the text is read up to its first cut (pii/clean.mjs keptCuts) some
 * way past the part kept: each reading of the text before the cut is the
 * whole text's. Masking may shorten what is kept (a placeholder for a long
 * value, a run of escapes left out): when what the reading writes holds no
 * more than the part kept, the text is read up to a cut twice as far, and so
 * on, and whole where there is no cut that far. So the part kept of what is
 * returned masks each value as keptReading(text, redact) does, and is what
 * that writes (but for what a reading of the whole text decides from all of
 * it: see keptCuts).
 * @param {string} text
 * @param {(text: string) => string} redact
 * @param {(text: string) => number} keptEnd
 * @returns {string}
 */
export function keptStartReading(text, redact, keptEnd) {
  const redacted = redact(text);
  const options = { prepare: redact, prepared: true };
  const end = keptEnd(redacted);
  const cutAt = keptCuts(redacted);
  for (let room = START_ROOM; end >= 0; ) {
    const cut = cutAt(end + room);
    if (cut === null) break;
    const start = maskedUntilClean(cut.text, options);
    if (keptEnd(start) >= 0) return start;
    room = 2 * (cut.at - end);
  }
  return maskedUntilClean(redacted, options);
}

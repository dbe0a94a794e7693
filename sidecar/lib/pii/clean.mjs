// @ts-check
// Texts that are kept (a log line, the audit record's summary and names):
// masked until a reading of them finds nothing.

import { judgeText } from './judge.mjs';
import { jsonSpans } from './json-spans.mjs';

// The escape forms a reading decodes, one a line. What is still written in
// one of them after the rounds (see maskedUntilClean) lies deeper than the
// rounds read: it is left out.
const ESCAPE_FORMS = [
  /%[0-9A-Fa-f]{2}/, // percent-encoding
  /\\u[0-9A-Fa-f]{4}/, // \uXXXX (JSON, JavaScript, Python)
  /\\u\{[0-9A-Fa-f]{1,6}\}/, // \u{X} (JavaScript)
  /\\U[0-9A-Fa-f]{8}/, // \UXXXXXXXX (Python)
  /\\x[0-9A-Fa-f]{2}/, // \xNN (Python, C)
];
const ESCAPE_RUN = new RegExp(`(?:${ESCAPE_FORMS.map((form) => form.source).join('|')})+`, 'g');

// The text with each run of escapes written "…": a mark, not nothing, so
// that what stood on either side is not joined.
/**
 * @param {string} text
 * @returns {string}
 */
function escapesLeftOut(text) {
  return text.replace(ESCAPE_RUN, '…');
}

// The text with every character a value may be read from written "#": each
// that is, or folds to, a digit, an at sign or a colon. Every kind the
// detectors find needs one of these (an IPv6 address its colons), and with
// the escapes left out no layer of the text can spell one: what is left holds
// no value in any reading.
const VALUE_CHARS = /[0-9@:]/;
/**
 * @param {string} text
 * @returns {string}
 */
function valuesLeftOut(text) {
  let out = '';
  for (const ch of text) out += VALUE_CHARS.test(ch < '\x80' ? ch : ch.normalize('NFKC')) ? '#' : ch;
  return out;
}

// How many readings may mask a kept text before the last one checks it.
const ROUNDS = 3;

// A text masked until a reading of it finds nothing, for a text that is kept
// (a log line, an audit record's summary and names; `names`: read as a name).
// Masked as a kept text, a percent-encoded part with a finding in its decoded
// view is written as that view (see judgeText), which brings what lay one
// layer further down within reach, and masking a value may show a neighbour
// it hid: each round reads the text the last one wrote. `prepare`
// is applied before each reading (a caller's own change: secrets replaced,
// line breaks flattened), so the text returned is one a reading found clean;
// with `prepared`, the text given is prepared already (its first reading
// reads it as it is).
//
// A text the first reading finds nothing in is kept as written. Once masked,
// a text is read again until a reading finds nothing, the third time with
// every escape still in it left out (escapesLeftOut: what lies that deep, or
// deeper than a reading goes, is no data the log needs); then the escapes
// are left out of what is kept, and when that changed it, it is read once
// more. A text the fourth reading still finds something in is written without
// any character a value is read from (valuesLeftOut): clean by construction.
//
// Work: each reading takes time linear in the text it reads. The first reads
// the prepared text, of n characters; each later one, at most ROUNDS of them,
// at most 2n + 64: a text grown more than twice over (masking writes a
// placeholder for a value, an escape for a character decoded from one; only
// a text of little but short IPv6 addresses, or a caller's change, grows so)
// goes to valuesLeftOut unread. So the readings together read at most
// n + ROUNDS (2n + 64) = 7n + 192 characters, and the passes that leave
// escapes and values out are linear too: a few times one reading, however
// deep the text's layers go.
/**
 * @param {string} text
 * @param {{ prepare?: (text: string) => string, names?: boolean, prepared?: boolean }} [options]
 * @returns {string}
 */
export function maskedUntilClean(text, { prepare = (t) => t, names = false, prepared = false } = {}) {
  let current = prepared ? text : prepare(text);
  const longest = 2 * current.length + 64;
  for (let round = 1; round <= ROUNDS + 1; round++) {
    const judged = judgeText(current, { mask: true, names, kept: true });
    let next;
    if (judged.found > 0) {
      if (round > ROUNDS) {
        current = judged.text;
        break;
      }
      next = round < ROUNDS - 1 ? judged.text : escapesLeftOut(judged.text);
    } else {
      if (round === 1) return current;
      next = escapesLeftOut(current);
      if (next === current) return current;
    }
    current = prepare(next);
    if (current.length > longest) break;
  }
  return prepare(valuesLeftOut(escapesLeftOut(current)));
}

// A name (a tool's, a client's name or version) judged in its decoded view
// and masked: "card%204111%201111%201111%201111" is read decoded.
/**
 * @param {string} name
 * @returns {string}
 */
export function maskedNameView(name) {
  return maskedUntilClean(name, { names: true });
}

// ---------------------------------------------------------------------------
// Where a kept text may be cut before it is read
//
// Of some kept texts only the start is kept (the audit record's error
// summary: its first characters). Such a text is read as far as anything
// can reach into that start, and no further: a value that starts there may
// run on past it, and what a reading makes of the start may hang on what
// follows it (a YAML scalar folded over lines, its "\_" read only where it
// is closed; a JSON string or container read whole; an escape; a form's
// run). How far that is in characters has no bound: a value's digits may
// stand among any number of hidden characters (characters.mjs); a fold's
// indent, or the backslashes before an escape, are as long as they are
// written; a scalar, a string or a container goes on as long as it does. So
// the text is cut where no reading joins what stands before the cut to what
// stands after it, and closed there as the whole text closes what is open
// there: each reading of the text before the cut is then that of the cut
// text (judgeText reads the cut text's every part as the whole text's, and
// masks it alike). A cut is one of:
//
//  - A quiet line start: the line starts with a printable ASCII character
//    that every view reads as itself (no indent: a YAML scalar, plain or
//    quoted, goes on only over lines more indented than its start, or empty,
//    yaml-folds.mjs; not "%", "\" or "+": the percent-, backslash- and
//    form-decoded views read those otherwise, and a kept reading writes a
//    percent-decoded part as its view, so each view, and each text a round
//    of maskedUntilClean writes, has the same line start); the last
//    character before it, past white space and empty lines, is no "+" and
//    ends no escape (no "%" or "\" among the ten up to it: escapes.mjs reads
//    a backslash ending a line as a fold, and "%5C" decoded would end the
//    line with one); the line is no YAML document marker ("---", "...": a
//    document's own plain value is read over its lines only where one
//    follows). No value a detector reads spans a line break (their
//    separators are spaces, hyphens, dots and slashes; an address holds none;
//    a number standing on its own ends at one), nor does a JSON string, an
//    escape or a form's run.
//  - A hard character: one no value, escape, number or form's run holds in
//    any view (BREAKS: "," ";" "|" "!" "?" "<" ">" "`" "^" "$" and the
//    brackets), the text cut after it, before a character no view reads
//    otherwise (not "%", "\" or "+").
//  - A space after a letter: a space, before a character no view reads
//    otherwise, after an ASCII letter that ends no escape (no "%" or "\"
//    among the ten characters up to it). A value holds no letter but an
//    address's or an IPv6 address's, and those hold no space.
//  - A space among plain characters: a space after at least PLAIN_RUN
//    characters of one line that every view reads as themselves (printable
//    ASCII, no "%", "\" or "+"), not right after a closing quote. A value
//    may hold spaces, but none is as long as PLAIN_RUN characters in a view
//    (the longest a detector reads is an address, 64 characters before its
//    "@" and 253 after), and these characters are their own view: none
//    reaches from before them to past the cut.
//
// What is open at the cut is closed as the whole text closes it:
//  - A JSON container that the whole text closes (jsonSpans reads it whole)
//    is closed by its closing brackets (a JSON string in it first, by its
//    quote), where the cut stands after a value or an opening bracket, or in
//    a string that is a value (elsewhere in it there is no cut): the cut text
//    then reads it as JSON with the values written before the cut, each
//    judged as in the whole text. In such a container, the place right after
//    a value, before a comma, a closing bracket or white space, is a cut too. One the whole text never closes fails at
//    the cut, as it fails further on in the whole text, and both read alike
//    what was written whole inside it.
//  - Within a line, a quoted text that no container holds (a JSON string
//    with escapes among words, a YAML double-quoted scalar) may be open: both
//    close it at the next quote no backslash escapes, so the cut text is
//    closed with a quote (when it holds one before the cut), which closes
//    such a text where it is cut and opens none that any reading keeps (a
//    quote that closes nothing opens a text that never closes).
//  - Inside a JSON string, its value is one more text, cut as above: the
//    characters about the cut are its own (no escape ends or starts there),
//    a quote written in it ("\"") is closed with one, and no JSON container
//    of its value may go on over the cut (the first character after it that
//    is no white space cannot go on from the last one before it: "{" after
//    "}", a word after ",").
// What a reading of the whole text decides from all of it (whether a
// reading finds anything at all, and so whether maskedUntilClean goes on
// with rounds that leave every escape out; whether names masked alike make
// a JSON text written anew) the cut text decides from itself: the values of
// the text before the cut are masked alike either way (where a quoted text
// is closed at the cut that the whole text never closes, they are read as
// in a closed one).

const QUIET_LAST_BEFORE = 10;
const PLAIN_RUN = 1024;
// The hard characters (see above).
const BREAKS = new Set([...',;|!?<>`^$[]{}'].map((ch) => ch.charCodeAt(0)));

/**
 * @param {number} c a UTF-16 code unit (NaN for none)
 * @returns {boolean}
 */
const isJsonSpace = (c) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;

/**
 * @param {number} c a UTF-16 code unit (NaN for none)
 * @returns {boolean} a character every view reads as itself
 */
const readAsItself = (c) => c >= 0x20 && c <= 0x7e && c !== 0x25 && c !== 0x5c && c !== 0x2b;

/**
 * @param {number} c a UTF-16 code unit (NaN for none)
 * @returns {boolean}
 */
const isAsciiLetter = (c) => (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);

// Whether an escape may end at `last`: a "%" or "\" among the characters up to it.
/**
 * @param {string} text
 * @param {number} last
 * @returns {boolean}
 */
function mayEndEscape(text, last) {
  for (let k = Math.max(0, last - QUIET_LAST_BEFORE + 1); k <= last; k++) {
    const e = text.charCodeAt(k);
    if (e === 0x25 || e === 0x5c) return true;
  }
  return false;
}

/**
 * Whether the line starting at `at` (after a line feed) is quiet (see above).
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function quietLineAt(text, at) {
  const c = text.charCodeAt(at);
  if (c === 0x20 || !readAsItself(c)) return false;
  if ((text.startsWith('---', at) || text.startsWith('...', at)) && (at + 3 === text.length || isJsonSpace(text.charCodeAt(at + 3)))) return false;
  let last = at - 1;
  while (last >= 0 && isJsonSpace(text.charCodeAt(last))) last--;
  return last < 0 || (text.charCodeAt(last) !== 0x2b && !mayEndEscape(text, last));
}

// What a JSON container may hold next (as jsonSpans names them).
const VALUE_OR_CLOSE = 0;
const VALUE = 1;
const NAME_OR_CLOSE = 2;
const NAME = 3;
const COLON = 4;
const COMMA_OR_CLOSE = 5;

/**
 * A JSON text read on from its start, as far as it is asked: its open
 * containers' closing brackets, what may come next, whether a string is open
 * (and is a name). For a text JSON.parse reads (a span of jsonSpans).
 */
class JsonWalk {
  /** @param {number} start */
  constructor(start) {
    this.start = start;
    this.at = start;
    /** @type {number[]} */
    this.closers = [];
    this.state = VALUE;
    this.inString = false;
    this.name = false;
    // Where the string open last starts (its quote).
    this.string = start;
  }

  /**
   * Reads on to `to`.
   * @param {string} text
   * @param {number} to
   */
  walk(text, to) {
    let k = this.at;
    while (k < to) {
      const c = text.charCodeAt(k);
      if (this.inString) {
        if (c === 0x5c) k += 2;
        else {
          if (c === 0x22) {
            this.inString = false;
            this.state = this.name ? COLON : COMMA_OR_CLOSE;
          }
          k++;
        }
        continue;
      }
      if (c === 0x7b || c === 0x5b) {
        this.closers.push(c + 2);
        this.state = c === 0x7b ? NAME_OR_CLOSE : VALUE_OR_CLOSE;
      } else if (c === 0x7d || c === 0x5d) {
        this.closers.pop();
        this.state = COMMA_OR_CLOSE;
      } else if (c === 0x2c) this.state = this.closers[this.closers.length - 1] === 0x7d ? NAME : VALUE;
      else if (c === 0x3a) this.state = VALUE;
      else if (c === 0x22) {
        this.inString = true;
        this.name = this.state === NAME || this.state === NAME_OR_CLOSE;
      } else if (!isJsonSpace(c)) this.state = COMMA_OR_CLOSE;
      k++;
    }
    this.at = k;
  }

  /**
   * What closes the text read so far, when that makes it JSON: its open
   * string's quote and its containers' brackets; null when it does not
   * (after a name, a colon or a comma).
   * @returns {string | null}
   */
  closing() {
    if (this.inString ? this.name : this.state !== COMMA_OR_CLOSE && this.state !== VALUE_OR_CLOSE && this.state !== NAME_OR_CLOSE) return null;
    return (this.inString ? '"' : '') + String.fromCharCode(...this.closers.slice().reverse());
  }
}

// Whether no JSON container can go on over a cut: from the last character
// before it that is no white space (`last`, -1: none) to the first after it
// (`next`, the text's length: none).
/**
 * @param {string} text
 * @param {number} last
 * @param {number} next
 * @returns {boolean}
 */
function noContainerOver(text, last, next) {
  if (last < 0 || next >= text.length) return true;
  const p = text.charCodeAt(last);
  const ch = text[next];
  // After "," "[" "{" or ":" a container awaits a value or a name (or its
  // end); after anything else it may hold last, a comma, its end, or (after
  // a name) a colon.
  if (p === 0x2c || p === 0x5b || p === 0x7b || p === 0x3a) return !'"{[]}-0123456789tfn'.includes(ch);
  return !',]}:'.includes(ch);
}

const QUOTE_WRITTEN = /\\(?:"|u0022)/i;

/**
 * What closes the value of a JSON string written from `start` (its quote) and
 * cut at `at`, as a text of its own (see above): a quote written in it, when
 * one is; null when no cut stands there in its value.
 * @param {string} text
 * @param {number} start
 * @param {number} at
 * @returns {string | null}
 */
function valueClosing(text, start, at) {
  let last = at - 1;
  while (last > start && text.charCodeAt(last) === 0x20) last--;
  let next = at;
  while (next < text.length && text.charCodeAt(next) === 0x20) next++;
  if (last <= start || mayEndEscape(text, last) || text.charCodeAt(next) === 0x5c || text.charCodeAt(next) === 0x22) return null;
  if (!noContainerOver(text, last, next)) return null;
  return QUOTE_WRITTEN.test(text.slice(start + 1, at)) ? '\\"' : '';
}

/**
 * The cuts of `text` (see above): a function giving the first at or after
 * `from`, where it is and the text before it as it is read (closed as the
 * whole text closes what is open there), or null when there is none. Its
 * JSON is read once, in time linear in the text (jsonSpans); each cut asked
 * for reads on from the last.
 * @param {string} text
 * @returns {(from: number) => { at: number, text: string } | null}
 */
export function keptCuts(text) {
  /** @type {Int32Array | null} */
  let spans = null;
  let span = 0;
  /** @type {JsonWalk | null} */
  let walk = null;
  // What closes the text cut at `at`, or null where no cut stands.
  const closing = (/** @type {number} */ at, /** @type {boolean} */ line) => {
    spans ??= jsonSpans(text);
    while (span < spans.length && spans[span + 1] <= at) span += 2;
    if (span === spans.length || spans[span] >= at) return line || text.lastIndexOf('"', at - 1) < 0 ? '' : '"';
    const start = spans[span];
    if (text.charCodeAt(start) === 0x22) {
      const inner = valueClosing(text, start, at);
      return inner === null ? null : `${inner}"`;
    }
    if (walk === null || walk.start !== start || walk.at > at) walk = new JsonWalk(start);
    walk.walk(text, at);
    const closed = walk.closing();
    if (closed === null || !walk.inString) return closed;
    const inner = valueClosing(text, walk.string, at);
    return inner === null ? null : inner + closed;
  };
  // Whether `at` stands in a JSON container the whole text closes, right
  // after a value (or an opening bracket), before a character no value of
  // it goes on with: a cut there reads each value before it whole.
  const betweenValues = (/** @type {number} */ at) => {
    spans ??= jsonSpans(text);
    while (span < spans.length && spans[span + 1] <= at) span += 2;
    if (span === spans.length || spans[span] >= at || text.charCodeAt(spans[span]) === 0x22) return false;
    const c = text.charCodeAt(at);
    if (c !== 0x2c && c !== 0x5d && c !== 0x7d && !isJsonSpace(c)) return false;
    if (walk === null || walk.start !== spans[span] || walk.at > at) walk = new JsonWalk(spans[span]);
    walk.walk(text, at);
    return !walk.inString && walk.closing() !== null;
  };
  return (from) => {
    const n = text.length;
    const start = Math.max(1, from);
    // Where the run of characters read as themselves, on one line, before
    // the one looked at starts.
    let plain = start - 1;
    while (plain > 0 && plain > start - 1 - PLAIN_RUN && readAsItself(text.charCodeAt(plain - 1))) plain--;
    for (let at = start; at < n; at++) {
      if (betweenValues(at)) return { at, text: text.slice(0, at) + /** @type {JsonWalk} */ (walk).closing() };
      const before = text.charCodeAt(at - 1);
      let line = false;
      if (!readAsItself(before)) {
        plain = at;
        if (before !== 0x0a || !quietLineAt(text, at)) continue;
        line = true;
      } else {
        if (!readAsItself(text.charCodeAt(at))) continue;
        if (before === 0x20) {
          let last = at - 2;
          while (last >= plain && text.charCodeAt(last) === 0x20) last--;
          const p = text.charCodeAt(last);
          const afterLetter = last === at - 2 && isAsciiLetter(p) && !mayEndEscape(text, last);
          if (!afterLetter && (at - plain < PLAIN_RUN || last < plain || p === 0x22)) continue;
        } else if (!BREAKS.has(before)) continue;
      }
      const closed = closing(at, line);
      if (closed !== null) return { at, text: text.slice(0, at) + closed };
    }
    return null;
  };
}

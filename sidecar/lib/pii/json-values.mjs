// @ts-check
// JSON values judged by what they hold: every string (a member's name too) in
// its decoded view, every number by the text sent for its value and as
// written; and a JSON text read by its decoded values and masked in place.

import { JsonNestingError, JsonNumber, parseJsonKeepingNumbers, Positions, sentNumberText } from '../json-numbers.mjs';
import { MAX_NESTING } from '../jsonrpc.mjs';
import { addCounts, placeholderFor } from './kinds.mjs';
import { unitsText } from './characters.mjs';
import { countPii, findPii, maskText } from './find.mjs';
import { judgeText, LAYER_HINT, readByCharacters, VIEW_LAYERS } from './judge.mjs';
import { isJsonContainer, jsonStringLike, jsonStringView } from './json-spans.mjs';
import { replacedText, writtenReplacements } from './positions.mjs';

/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./positions.mjs').Replacement} Replacement */

// ---------------------------------------------------------------------------
// JSON values

// Sets a member as its own (a member named "__proto__" too).
/**
 * @param {object} obj
 * @param {string | number} key
 * @param {unknown} value
 */
export function setOwn(obj, key, value) {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

/**
 * @param {unknown} v
 * @returns {v is Record<string, any>}
 */
export function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * @param {unknown} v
 * @returns {v is number | JsonNumber}
 */
function isNumber(v) {
  return typeof v === 'number' || v instanceof JsonNumber;
}

/**
 * One open container of scanJson: its members (keys null for an array), the
 * next to visit, its masked copy, and per masked key the next number to try.
 * @typedef {{ src: any, dst: any, keys: string[] | null, i: number, next: Map<string, number> | null }} ScanFrame
 */

// The name a masked key takes in the copy of its object: the masked text, or
// when that is taken (by a key of the object or of its copy) the first free of
// "#2", "#3", ... after it. The next number to try is kept per masked text:
// the names before it stay taken (the copy only grows), so a map keyed by
// thousands of addresses is named in linear time, with the same names. (Any
// copy of an object whose names are changed names them so: `frame` is the
// object, its copy so far, and the numbers, null before the first.)
/**
 * @param {{ src: object, dst: object, next: Map<string, number> | null }} frame
 * @param {string} masked
 * @returns {string}
 */
export function freeKey(frame, masked) {
  const { src, dst } = frame;
  const taken = (/** @type {string} */ name) => Object.prototype.hasOwnProperty.call(dst, name) || Object.prototype.hasOwnProperty.call(src, name);
  if (frame.next === null) frame.next = new Map();
  let n = frame.next.get(masked) ?? 1;
  let candidate = n === 1 ? masked : `${masked}#${n}`;
  while (taken(candidate)) candidate = `${masked}#${++n}`;
  frame.next.set(masked, n + 1);
  return candidate;
}

// Scans every string of a JSON value (object keys included) and every number
// by the text sent for it (and as written, where the parser kept it) at any depth,
// without recursion, so nesting depth cannot exhaust the stack. With `mask`
// the result is a copy with each finding replaced (a number with a finding
// becomes the masked text, a string); otherwise the value itself is returned.
// `counts` maps kind to number of findings.
/**
 * @param {unknown} value
 * @param {{ mask?: boolean, depth?: number, kept?: boolean }} [options]
 * @returns {{ value: unknown, counts: PiiCounts }}
 */
export function scanJson(value, { mask = false, depth = 0, kept = false } = {}) {
  /** @type {PiiCounts} */
  const counts = {};
  // Every string is judged in its decoded view, one layer down.
  const visit = (/** @type {string} */ s) => {
    const judged = judgeText(s, { mask, depth: depth + 1, kept });
    addCounts(counts, judged.counts);
    return judged.text;
  };
  // A number is judged by the text that is sent for it (JSON.stringify of its
  // value) and, where the parser kept it, by the text as written when the
  // sent one holds nothing: "4111111111111111.0" goes out as 4111111111111111.
  const visitNumber = (/** @type {number | JsonNumber} */ n) => {
    let text = sentNumberText(n);
    if (n instanceof JsonNumber && countPii(text) === 0) text = n.text;
    if (!mask) {
      countPii(text, counts);
      return n;
    }
    const masked = maskText(text, counts);
    return masked.found > 0 ? masked.text : n;
  };
  if (typeof value === 'string') return { value: visit(value), counts };
  if (isNumber(value)) return { value: visitNumber(value), counts };
  if (value === null || typeof value !== 'object') return { value, counts };

  const rootCopy = mask ? (Array.isArray(value) ? [] : {}) : null;
  /** @type {ScanFrame[]} */
  const stack = [{ src: value, dst: rootCopy, keys: Array.isArray(value) ? null : Object.keys(value), i: 0, next: null }];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const { src, dst } = frame;
    const len = frame.keys === null ? src.length : frame.keys.length;
    if (frame.i >= len) {
      stack.pop();
      continue;
    }
    const idx = frame.i++;
    const key = frame.keys === null ? idx : frame.keys[idx];
    const child = src[key];
    let outKey = key;
    if (frame.keys !== null) {
      outKey = visit(/** @type {string} */ (key));
      if (mask && outKey !== key) outKey = freeKey(frame, outKey);
    }
    let outChild = child;
    if (typeof child === 'string') {
      outChild = visit(child);
    } else if (isNumber(child)) {
      outChild = visitNumber(child);
    } else if (child !== null && typeof child === 'object') {
      const isArr = Array.isArray(child);
      outChild = mask ? (isArr ? [] : {}) : child;
      stack.push({ src: child, dst: mask ? outChild : null, keys: isArr ? null : Object.keys(child), i: 0, next: null });
    }
    if (mask) {
      if (Array.isArray(dst)) dst.push(outChild);
      else setOwn(dst, outKey, outChild);
    }
  }
  return { value: mask ? rootCopy : value, counts };
}

// ---------------------------------------------------------------------------
// JSON texts

/**
 * @param {number} c a UTF-16 code unit
 * @returns {boolean}
 */
function isNumberChar(c) {
  return (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d;
}

const OPENING_BRACKET = /[[{]/g;

/**
 * A JSON text as the detectors read it: the same length, offset for offset,
 * with each string holding its decoded value (escapes decoded, then line feeds
 * up to the string's written length), and each number that is written
 * otherwise than JavaScript writes its value ("1.0", "4.111111111111111e15")
 * left out as line feeds and judged on its own. A line feed and a quote end a
 * finding as the end of a text does. Where things are is kept as positions,
 * not objects: a text may hold millions of strings or numbers.
 * @typedef {object} JudgedJson
 * @property {string} text
 * @property {Positions} strings start (the opening quote) and end (after the
 *   closing quote) of each string, in order
 * @property {Positions} kept start and end of each number left out
 * @property {Positions} layered start and end of each string whose value
 *   holds a layer of its own (JSON, a number written otherwise,
 *   percent-encoding): left out as line feeds too, each judged in its decoded
 *   view (with `layers`; none when 0)
 */

/**
 * @param {string} text JSON
 * @param {number} [layers] whether strings are read for a layer of their own
 * @returns {JudgedJson}
 */
export function judgedJson(text, layers = 1) {
  const n = text.length;
  const strings = new Positions();
  const kept = new Positions();
  const layered = new Positions();
  // The judged text, written over a copy of the text from its first change on.
  /** @type {Uint16Array | null} */
  let units = null;
  const write = (/** @type {number} */ at, /** @type {string} */ value, /** @type {number} */ end) => {
    if (units === null) {
      units = new Uint16Array(n);
      for (let k = 0; k < n; k++) units[k] = text.charCodeAt(k);
    }
    for (let k = 0; k < value.length; k++) units[at + k] = value.charCodeAt(k);
    units.fill(0x0a, at + value.length, end);
  };
  let nextBackslash = -1;
  let nextBracket = -1;
  const hinted = layers > 0 && LAYER_HINT.test(text);
  // Whether the unescaped string text[start, end) opens a layer (see
  // readByCharacters: it holds no quote).
  const opensLayerIn = (/** @type {number} */ start, /** @type {number} */ end) => {
    if (nextBracket < start) {
      OPENING_BRACKET.lastIndex = start;
      nextBracket = OPENING_BRACKET.exec(text) === null ? n : OPENING_BRACKET.lastIndex - 1;
    }
    return nextBracket < end || (hinted && LAYER_HINT.test(text.slice(start, end)));
  };
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let end = text.indexOf('"', i + 1);
      if (nextBackslash < i) {
        nextBackslash = text.indexOf('\\', i);
        if (nextBackslash === -1) nextBackslash = n;
      }
      const escaped = nextBackslash < end;
      if (escaped) {
        for (;;) {
          let k = end - 1;
          while (text.charCodeAt(k) === 0x5c) k--;
          if ((end - 1 - k) % 2 === 0) break;
          end = text.indexOf('"', end + 1);
        }
        const value = JSON.parse(text.slice(i, end + 1));
        if (layers > 0 && !readByCharacters(value)) {
          layered.push(i);
          layered.push(end + 1);
          write(i + 1, '', end);
        } else {
          write(i + 1, value, end);
        }
      } else if (layers > 0 && end > i + 1 && opensLayerIn(i + 1, end)) {
        layered.push(i);
        layered.push(end + 1);
        write(i + 1, '', end);
      }
      strings.push(i);
      strings.push(end + 1);
      i = end;
    } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
      let k = i + 1;
      let plain = true; // an integer of at most 15 digits reads back as written
      while (k < n && isNumberChar(text.charCodeAt(k))) {
        const d = text.charCodeAt(k);
        if (d < 0x30 || d > 0x39) plain = false;
        k++;
      }
      if (!plain || k - i > 15 || (c === 0x2d && text.charCodeAt(i + 1) === 0x30)) {
        const written = text.slice(i, k);
        if (sentNumberText(Number(written)) !== written) {
          kept.push(i);
          kept.push(k);
          write(i, '', k);
        }
      }
      i = k - 1;
    }
  }
  return { text: units === null ? text : unitsText(units, n), strings, kept, layered };
}

// The value of the JSON string written from `start` (its opening quote) to
// `end` (after its closing quote).
/**
 * @param {string} text
 * @param {number} start
 * @param {number} end
 * @returns {string}
 */
function stringValue(text, start, end) {
  const quoted = text.slice(start, end);
  return quoted.includes('\\') ? JSON.parse(quoted) : quoted.slice(1, -1);
}

// JSON text of a value, kept numbers written as they were written (a long
// identifier keeps its digits). Without recursion, for any depth.
/**
 * @param {unknown} value
 * @returns {string}
 */
export function jsonTextKeepingNumbers(value) {
  /** @type {string[]} */
  const out = [];
  /** @type {{ container: any, keys: string[] | null, i: number }[]} */
  const stack = [];
  let v = value;
  for (;;) {
    if (v instanceof JsonNumber) out.push(v.text);
    else if (Array.isArray(v)) {
      out.push('[');
      stack.push({ container: v, keys: null, i: 0 });
    } else if (v !== null && typeof v === 'object') {
      out.push('{');
      stack.push({ container: v, keys: Object.keys(v), i: 0 });
    } else out.push(JSON.stringify(v) ?? 'null');
    for (;;) {
      const top = stack[stack.length - 1];
      if (top === undefined) return out.join('');
      const length = top.keys === null ? top.container.length : top.keys.length;
      if (top.i < length) {
        if (top.i > 0) out.push(',');
        if (top.keys === null) {
          v = top.container[top.i];
        } else {
          out.push(JSON.stringify(top.keys[top.i]), ':');
          v = top.container[top.keys[top.i]];
        }
        top.i++;
        break;
      }
      out.push(top.keys === null ? ']' : '}');
      stack.pop();
    }
  }
}

const JSON_CONTAINER_START = /^[ \t\n\r]*[[{]/;

// A text that holds a JSON object or array is data as much as a call's
// arguments are: it is judged by its decoded values (escapes decoded, each
// number by the text sent for its value, else as written; a member written
// twice under one name too), not by its characters, where "\u0034\u0031..."
// or "4.111111111111111e15" hide a card. With `mask` each string or number
// with a finding is masked in the text: a string's values over the written
// characters they were read from (its other escapes as written), a number as
// a JSON string of its masked text (the rest of the text is left as written);
// a member's name too, unless two names of an object would then read alike:
// then the text is written anew from its masked value (names masked alike
// are numbered, as scanJson numbers them; numbers as written), unless it is
// nested deeper than a message may be. Returns null for a text that is not
// such JSON.
/**
 * @param {string} text
 * @param {{ mask?: boolean, depth?: number, kept?: boolean }} [options]
 * @returns {{ text: string, counts: PiiCounts, found: number, replaced?: Replacement[] } | null}
 */
export function scanJsonText(text, { mask = false, depth = 0, kept: keptText = false } = {}) {
  if (!JSON_CONTAINER_START.test(text)) return null;
  const layers = depth < VIEW_LAYERS ? 1 : 0;
  // Read as JSON here; its value, numbers kept as written, only when a name
  // must be masked (a short text read twice costs less than a reader's set-up).
  // A text nested deeper than a message may be is read without JSON.parse,
  // which keeps some 100 bytes for each open level, and its names are masked
  // in place: no reader the gateway serves takes it whole.
  let deep = false;
  try {
    parseJsonKeepingNumbers(text, { maxDepth: MAX_NESTING, keep: false });
  } catch (error) {
    if (!(error instanceof JsonNestingError) || !isJsonContainer(text)) return null;
    deep = true;
  }
  /** @type {PiiCounts} */
  const counts = {};
  // Most texts hold their values as written: the text is read as it is, and
  // its strings are found only when one has something to mask.
  const judged = readsAsWritten(text) ? null : judgedJson(text, layers);
  const findings = findPii(judged ? judged.text : text);
  for (const f of findings) counts[f.kind] = (counts[f.kind] ?? 0) + 1;
  let found = findings.length;
  /** @type {{ start: number, end: number, masked: string }[]} */
  const keptFound = [];
  const kept = judged?.kept;
  for (let k = 0; kept !== undefined && k < kept.length; k += 2) {
    const start = kept.data[k];
    const end = kept.data[k + 1];
    const written = text.slice(start, end);
    let own = sentNumberText(Number(written));
    let n = countPii(own, counts);
    if (n === 0) n = countPii((own = written), counts);
    if (n > 0) keptFound.push({ start, end, masked: JSON.stringify(maskText(own).text) });
    found += n;
  }
  // A string holding a layer of its own (a JSON text written into a string, a
  // number written otherwise, percent-encoding) is judged in its decoded view
  // one layer down, and masked where its view was, as a JSON string writes it.
  let nameFound = false;
  const layered = judged?.layered;
  for (let k = 0; layered !== undefined && k < layered.length; k += 2) {
    const start = layered.data[k];
    const end = layered.data[k + 1];
    const inner = judgeText(stringValue(text, start, end), { mask, depth: depth + 1, kept: keptText });
    if (inner.found === 0) continue;
    addCounts(counts, inner.counts);
    found += inner.found;
    if (isMemberName(text, end)) nameFound = true;
    if (!mask) continue;
    const written = text.slice(start, end);
    const view = jsonStringView(text, start, end);
    for (const r of writtenReplacements(view, inner.replaced, (m) => jsonStringLike(m, written).slice(1, -1))) keptFound.push(r);
  }
  if (!mask || found === 0) return { text, counts, found };
  // (A text read as written hides nothing in its strings: none is read again.)
  const read = judged ?? judgedJson(text, 0);
  let replaced = nameFound && !deep ? null : maskInPlace(text, read, findings, keptFound, deep);
  if (replaced === null) {
    // A member's name is masked in place too where no two names of an object
    // then read alike.
    const inPlace = maskInPlace(text, read, findings, keptFound, true);
    if (inPlace !== null && memberCount(JSON.parse(replacedText(text, inPlace))) === memberCount(JSON.parse(text))) replaced = inPlace;
  }
  if (replaced === null) {
    const anew = jsonTextKeepingNumbers(scanJson(parseJsonKeepingNumbers(text), { mask: true, depth, kept: keptText }).value);
    return { text: anew, counts, found, replaced: [{ start: 0, end: text.length, masked: anew }] };
  }
  return { text: replacedText(text, replaced), counts, found, replaced };
}

// A number that JavaScript may write otherwise than it is written: with an
// exponent, a fraction ending in 0, 16 digits or more, six zeros or more after
// "0.", or -0. Outside strings a number follows a colon, a comma, a bracket or
// a space, which is all the pattern looks for: text inside a string may match
// too (a quote before it: a string that is such a number), which costs only
// the slower reading.
const MAY_NOT_READ_BACK =
  /[:,["\s]-?(?:[0-9]+(?:\.[0-9]+)?[eE]|[0-9]+\.[0-9]*0(?![0-9])|[0-9](?:\.?[0-9]){15}|0\.0{6})|[:,[\s]-0(?![.0-9])/;

// Whether each string of a JSON text is its characters (no escapes) and each
// number reads back as written: then the text is its own judged text.
/**
 * @param {string} text JSON
 * @returns {boolean}
 */
export function readsAsWritten(text) {
  return !text.includes('\\') && !MAY_NOT_READ_BACK.test(text) && !LAYER_HINT.test(text);
}

// The spans of a JSON text a mask replaces: each value found in a string over
// the written characters it was read from (an escape whole), as the string
// writes it; each number that holds a finding whole, by its masked value as a
// JSON string; and `keptFound` (numbers judged on their own, strings judged
// in their decoded view: their spans, written). Null when a member's name
// holds a finding, unless `names`.
/**
 * @param {string} text
 * @param {JudgedJson} judged
 * @param {PiiFinding[]} findings in judged.text
 * @param {Replacement[]} keptFound
 * @param {boolean} [names] a member's name is masked in place too
 * @returns {Replacement[] | null}
 */
export function maskInPlace(text, judged, findings, keptFound, names = false) {
  const spans = judged.strings.data;
  const strings = judged.strings.length / 2;
  /** @type {Replacement[]} */
  const replaced = [];
  let s = 0;
  // The first backslash at or after the string being read (strings come in order).
  let nextBackslash = -1;
  for (let k = 0; k < findings.length; ) {
    const f = findings[k];
    while (s < strings && spans[2 * s + 1] <= f.start) s++;
    if (s < strings && spans[2 * s] < f.start) {
      // A string's values: its units are written from after its quote on.
      const start = spans[2 * s];
      const end = spans[2 * s + 1];
      if (isMemberName(text, end) && !names) return null;
      if (nextBackslash < start) {
        nextBackslash = text.indexOf('\\', start);
        if (nextBackslash === -1) nextBackslash = text.length;
      }
      const view = nextBackslash < end ? jsonStringView(text, start, end) : null;
      for (; k < findings.length && findings[k].start < end; k++) {
        const { kind, start: from, end: to } = findings[k];
        const at = from - start - 1;
        const last = to - start - 2;
        replaced.push({
          start: view === null ? from : view.starts[at],
          end: view === null ? to : view.ends[last],
          masked: placeholderFor(kind),
        });
      }
      continue;
    }
    let start = f.start;
    while (start > 0 && isNumberChar(judged.text.charCodeAt(start - 1))) start--;
    let end = f.end;
    while (end < text.length && isNumberChar(judged.text.charCodeAt(end))) end++;
    const own = text.slice(start, end);
    let masked = '';
    let done = 0;
    for (; k < findings.length && findings[k].start < end; k++) {
      masked += own.slice(done, findings[k].start - start) + placeholderFor(findings[k].kind);
      done = findings[k].end - start;
    }
    masked += own.slice(done);
    replaced.push({ start, end, masked: JSON.stringify(masked) });
  }
  // (One at a time: a text may hold more than a call takes arguments.)
  for (const kept of keptFound) replaced.push(kept);
  replaced.sort((x, y) => x.start - y.start);
  return replaced;
}

// How many members the objects of a JSON value hold, at any depth.
/**
 * @param {unknown} value
 * @returns {number}
 */
function memberCount(value) {
  let count = 0;
  const stack = [value];
  while (stack.length > 0) {
    const v = stack.pop();
    if (v === null || typeof v !== 'object') continue;
    const members = Array.isArray(v) ? v : Object.values(v);
    if (!Array.isArray(v)) count += members.length;
    for (const member of members) stack.push(member);
  }
  return count;
}

// Whether the JSON string ending at `end` is a member's name.
/**
 * @param {string} text
 * @param {number} end
 * @returns {boolean}
 */
function isMemberName(text, end) {
  let k = end;
  while (k < text.length && (text.charCodeAt(k) === 0x20 || text.charCodeAt(k) === 0x0a || text.charCodeAt(k) === 0x0d || text.charCodeAt(k) === 0x09)) k++;
  return text.charCodeAt(k) === 0x3a;
}

// @ts-check
// JSON numbers as they were written. A JavaScript number keeps about 16
// significant digits, so "41111111111111111111" would reach the personal-data
// detectors as 41111111111111110000; the parser below keeps the text of every
// number that does not read back as written, so the detectors see the digits
// the client sent.

/**
 * A number whose JSON text differs from the text of its JavaScript value (more
 * digits than a double holds, "1.0", "1e3", ...). It is a Number, so
 * JSON.stringify writes it as its value; `text` is the number as written.
 */
export class JsonNumber extends Number {
  /** @type {string} */
  #text;

  /** @param {string} text the number as written */
  constructor(text) {
    super(Number(text));
    this.#text = text;
  }

  /** @returns {string} */
  get text() {
    return this.#text;
  }
}

/**
 * The text JSON.stringify writes for a number value: the text that is sent
 * when the value is forwarded ("null" for a value a double cannot hold).
 * @param {number | JsonNumber} value
 * @returns {string}
 */
export function sentNumberText(value) {
  const n = Number(value);
  return Number.isFinite(n) ? String(n) : 'null';
}

/**
 * The value with every kept number turned back into a plain number; parts
 * without one are shared, not copied. Walks without recursion, in time linear
 * in the value's size, so nesting depth cannot exhaust the stack.
 * @param {any} value
 * @returns {any}
 */
export function plainNumbers(value) {
  if (value instanceof JsonNumber) return value.valueOf();
  if (value === null || typeof value !== 'object') return value;
  // Each open container: its members (keys null for an array), the next to
  // visit, and its copy, made once a member has changed.
  /** @type {{ src: any, keys: string[] | null, i: number, out: any }[]} */
  const stack = [openFrame(value)];
  for (;;) {
    const frame = stack[stack.length - 1];
    const length = frame.keys === null ? frame.src.length : frame.keys.length;
    if (frame.i < length) {
      const at = frame.i++;
      const child = frame.keys === null ? frame.src[at] : frame.src[frame.keys[at]];
      if (child instanceof JsonNumber) changeMember(frame, at, child.valueOf());
      else if (child !== null && typeof child === 'object') stack.push(openFrame(child));
      continue;
    }
    stack.pop();
    const done = frame.out ?? frame.src;
    if (stack.length === 0) return done;
    if (done !== frame.src) {
      const parent = stack[stack.length - 1];
      changeMember(parent, parent.i - 1, done);
    }
  }
}

/**
 * @param {any} container
 * @returns {{ src: any, keys: string[] | null, i: number, out: any }}
 */
function openFrame(container) {
  return { src: container, keys: Array.isArray(container) ? null : Object.keys(container), i: 0, out: null };
}

/**
 * Gives member `at` of a frame's container a new value, in the container's copy.
 * @param {{ src: any, keys: string[] | null, i: number, out: any }} frame
 * @param {number} at
 * @param {unknown} value
 */
function changeMember(frame, at, value) {
  if (frame.keys === null) {
    if (frame.out === null) frame.out = frame.src.slice();
    frame.out[at] = value;
    return;
  }
  if (frame.out === null) {
    /** @type {Record<string, unknown>} */
    const copy = {};
    for (const key of frame.keys) setMember(copy, key, frame.src[key]);
    frame.out = copy;
  }
  setMember(frame.out, frame.keys[at], value);
}

/**
 * Whether containers in a value nest deeper than `maxDepth` (a scalar has
 * depth 0, [] and {} depth 1). Walks without recursion.
 * @param {unknown} value
 * @param {number} maxDepth
 * @returns {boolean}
 */
export function nestsDeeperThan(value, maxDepth) {
  if (value === null || typeof value !== 'object' || value instanceof JsonNumber) return false;
  /** @type {[any, number][]} */
  const stack = [[value, 1]];
  while (stack.length > 0) {
    const [container, depth] = /** @type {[any, number]} */ (stack.pop());
    if (depth > maxDepth) return true;
    const members = Array.isArray(container) ? container : Object.values(container);
    for (const child of members) {
      if (child !== null && typeof child === 'object' && !(child instanceof JsonNumber)) stack.push([child, depth + 1]);
    }
  }
  return false;
}

/**
 * @param {Record<string, unknown>} obj
 * @param {string} key
 * @param {unknown} value
 */
function setMember(obj, key, value) {
  if (key === '__proto__') {
    Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
  } else {
    obj[key] = value;
  }
}

class JsonSyntaxError extends SyntaxError {}

/** Thrown by parseJsonKeepingNumbers for a text nested deeper than its limit. */
export class JsonNestingError extends Error {
  /** @param {number} maxDepth */
  constructor(maxDepth) {
    super(`JSON nested deeper than ${maxDepth} levels`);
    this.maxDepth = maxDepth;
  }
}

const CONTROL = /[\u0000-\u001f]/;
const NUMBER = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$/;

/** @param {number} c a UTF-16 code unit */
function isWhitespace(c) {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

const PLAIN = 0;
const MAY_KEEP = 1;
const TOO_DEEP = 2;
const LONG_STRINGS = 3;
// From this mean length on, strings are read faster by the parser below
// (found with indexOf and sliced) than by JSON.parse, which examines every
// character.
const LONG_STRING_CHARS = 4096;

/**
 * A quick look at a JSON text, without building anything: TOO_DEEP when
 * containers nest deeper than `maxDepth` before MAY_KEEP, a number that may
 * not read back as written, is met (the parser then minds the depth), else
 * PLAIN. A number reads back as written unless it has
 * an exponent, a fraction ending in 0, more than 15 digits, six zeros or more
 * after "0." (JavaScript writes those with an exponent), or is -0; any other
 * has at most 15 significant digits, which a double keeps. LONG_STRINGS in
 * place of PLAIN when strings are long on average. Strings are skipped with
 * indexOf. On text that is not JSON it may answer anything: the
 * parse that follows refuses it.
 * @param {string} text
 * @param {number} maxDepth
 * @param {boolean} keep false: numbers are not examined (never MAY_KEEP)
 * @returns {number}
 */
function surveyJson(text, maxDepth, keep) {
  const n = text.length;
  let depth = 0;
  let strings = 0;
  let stringChars = 0;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let end = text.indexOf('"', i + 1);
      for (;;) {
        if (end === -1) return MAY_KEEP;
        let k = end - 1;
        while (text.charCodeAt(k) === 0x5c) k--;
        if ((end - 1 - k) % 2 === 0) break;
        end = text.indexOf('"', end + 1);
      }
      strings++;
      stringChars += end - i - 1;
      i = end;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > maxDepth) return TOO_DEEP;
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
    } else if (keep && (c === 0x2d || (c >= 0x30 && c <= 0x39))) {
      let k = c === 0x2d ? i + 1 : i;
      const intStart = k;
      while (k < n && isDigit(text.charCodeAt(k))) k++;
      let digits = k - intStart;
      const zero = digits === 1 && text.charCodeAt(intStart) === 0x30;
      let next = text.charCodeAt(k);
      if (next === 0x2e) {
        const fractionStart = ++k;
        while (k < n && isDigit(text.charCodeAt(k))) k++;
        if (k > fractionStart && text.charCodeAt(k - 1) === 0x30) return MAY_KEEP; // "1.50"
        if (zero && text.startsWith('000000', fractionStart)) return MAY_KEEP; // "0.0000001"
        digits += k - fractionStart;
        next = text.charCodeAt(k);
      } else if (zero && c === 0x2d) {
        return MAY_KEEP; // "-0"
      }
      if (next === 0x65 || next === 0x45 || digits > 15) return MAY_KEEP;
      i = k - 1;
    }
  }
  return stringChars >= strings * LONG_STRING_CHARS ? LONG_STRINGS : PLAIN;
}

/** @param {number} c a UTF-16 code unit */
function isDigit(c) {
  return c >= 0x30 && c <= 0x39;
}

/**
 * Parses JSON text like JSON.parse (no reviver), except that a number whose
 * text does not read back as written becomes a JsonNumber (with `keep`, the
 * default; else every number is plain). A text without such a number (see
 * surveyJson) is read by JSON.parse itself unless its strings are long; any
 * other by the parser below, linear in the text's length and without
 * recursion, so nesting depth cannot exhaust the stack; its strings are found
 * with indexOf and sliced, so long strings cost less than in JSON.parse.
 * Throws SyntaxError on text that is not JSON, and JsonNestingError, once it
 * is reached, for containers nested deeper than `maxDepth`.
 * @param {string} text
 * @param {{ maxDepth?: number, keep?: boolean }} [options]
 * @returns {any}
 */
export function parseJsonKeepingNumbers(text, { maxDepth = Infinity, keep = true } = {}) {
  const survey = surveyJson(text, maxDepth, keep);
  if (survey === TOO_DEEP) throw new JsonNestingError(maxDepth);
  // Every number reads back as written: JSON.parse gives the same value.
  if (survey === PLAIN) return JSON.parse(text);
  // Else the parser below: for a number that may be kept, or long strings.
  const n = text.length;
  let i = 0;
  // Each open container: { value, key (objects: the pending member name) }.
  /** @type {{ value: any, key: string | null }[]} */
  const stack = [];
  let root;
  let haveRoot = false;
  // The first backslash at or after the current string's start (n: none); kept
  // across strings, so the text is searched for backslashes once in all.
  let nextBackslash = -1;

  const fail = () => {
    throw new JsonSyntaxError(`Unexpected token in JSON at position ${i}`);
  };
  const skipWs = () => {
    while (i < n && isWhitespace(text.charCodeAt(i))) i++;
  };

  const readString = () => {
    // text[i] is the opening quote.
    const start = i + 1;
    let end = start;
    for (;;) {
      end = text.indexOf('"', end);
      if (end === -1) fail();
      let slashes = 0;
      for (let k = end - 1; k >= start && text.charCodeAt(k) === 0x5c; k--) slashes++;
      if (slashes % 2 === 0) break;
      end++;
    }
    i = end + 1;
    if (nextBackslash < start) nextBackslash = text.indexOf('\\', start);
    if (nextBackslash === -1) nextBackslash = n;
    if (nextBackslash >= end) {
      const plain = text.slice(start, end);
      if (CONTROL.test(plain)) fail();
      return plain;
    }
    return JSON.parse(text.slice(start - 1, end + 1));
  };

  const readNumber = () => {
    const start = i;
    let c = text.charCodeAt(i);
    if (c === 0x2d) c = text.charCodeAt(++i);
    // The common case first: an integer of at most 15 digits reads back as written.
    if (c >= 0x31 && c <= 0x39) {
      let value = c - 0x30;
      let k = i + 1;
      for (; k < n; k++) {
        c = text.charCodeAt(k);
        if (c < 0x30 || c > 0x39) break;
        value = value * 10 + (c - 0x30);
      }
      if (k - i <= 15 && c !== 0x2e && c !== 0x65 && c !== 0x45) {
        i = k;
        return text.charCodeAt(start) === 0x2d ? -value : value;
      }
    }
    const digitsFrom = i;
    while (i < n) {
      const d = text.charCodeAt(i);
      if ((d >= 0x30 && d <= 0x39) || d === 0x2e || d === 0x65 || d === 0x45 || d === 0x2b || d === 0x2d) i++;
      else break;
    }
    if (i === digitsFrom) fail();
    const written = text.slice(start, i);
    if (!NUMBER.test(written)) fail();
    const value = Number(written);
    return !keep || String(value) === written ? value : new JsonNumber(written);
  };

  const readLiteral = (/** @type {string} */ word, /** @type {unknown} */ value) => {
    if (!text.startsWith(word, i)) fail();
    i += word.length;
    return value;
  };

  // Places a finished value in the open container (or as the root).
  const place = (/** @type {unknown} */ value) => {
    if (stack.length === 0) {
      if (haveRoot) fail();
      root = value;
      haveRoot = true;
      return;
    }
    const top = stack[stack.length - 1];
    if (Array.isArray(top.value)) top.value.push(value);
    else setMember(top.value, /** @type {string} */ (top.key), value);
  };

  // After a value inside a container: "," then the next, or the closing bracket.
  const afterValue = () => {
    for (;;) {
      skipWs();
      if (stack.length === 0) return;
      const top = stack[stack.length - 1];
      const c = text.charCodeAt(i);
      const isArr = Array.isArray(top.value);
      if (c === 0x2c) {
        i++;
        if (!isArr) readKey(top);
        return;
      }
      if ((isArr && c === 0x5d) || (!isArr && c === 0x7d)) {
        i++;
        stack.pop();
        place(top.value);
        continue;
      }
      fail();
    }
  };

  const readKey = (/** @type {{ value: any, key: string | null }} */ frame) => {
    skipWs();
    if (text.charCodeAt(i) !== 0x22) fail();
    frame.key = readString();
    skipWs();
    if (text.charCodeAt(i) !== 0x3a) fail();
    i++;
  };

  for (;;) {
    skipWs();
    if (i >= n) fail();
    const c = text.charCodeAt(i);
    if (c === 0x7b) {
      i++;
      const frame = { value: {}, key: null };
      skipWs();
      if (text.charCodeAt(i) === 0x7d) {
        i++;
        place(frame.value);
      } else {
        if (stack.length >= maxDepth) throw new JsonNestingError(maxDepth);
        stack.push(frame);
        readKey(frame);
        continue;
      }
    } else if (c === 0x5b) {
      i++;
      skipWs();
      if (text.charCodeAt(i) === 0x5d) {
        i++;
        place([]);
      } else {
        if (stack.length >= maxDepth) throw new JsonNestingError(maxDepth);
        stack.push({ value: [], key: null });
        continue;
      }
    } else if (c === 0x22) {
      place(readString());
    } else if (c === 0x74) {
      place(readLiteral('true', true));
    } else if (c === 0x66) {
      place(readLiteral('false', false));
    } else if (c === 0x6e) {
      place(readLiteral('null', null));
    } else {
      place(readNumber());
    }
    afterValue();
    if (stack.length === 0) break;
  }
  skipWs();
  if (i !== n) fail();
  return root;
}

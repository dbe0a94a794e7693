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
    const { src, keys } = frame;
    const length = keys === null ? src.length : keys.length;
    // The members up to the next container, in one tight loop.
    let at = frame.i;
    let child;
    for (; at < length; at++) {
      child = keys === null ? src[at] : src[keys[at]];
      if (child === null || typeof child !== 'object') continue;
      if (!(child instanceof JsonNumber)) break;
      changeMember(frame, at, child.valueOf());
    }
    if (at < length) {
      frame.i = at + 1;
      stack.push(openFrame(child));
      continue;
    }
    stack.pop();
    const done = frame.out ?? src;
    if (stack.length === 0) return done;
    if (done !== src) {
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

// From this mean length on, strings are read faster by the parser below
// (found with indexOf and sliced) than by JSON.parse, which examines every
// character.
const LONG_STRING_CHARS = 4096;
// At most this many distinct kept texts share one JsonNumber per text.
const SHARED_NUMBERS = 4096;

/**
 * What a survey found: `deep` when containers nest deeper than the limit;
 * `longStrings` when strings are long on average; and the numbers that do not
 * read back as written with the way to each. The containers on those ways
 * are nodes: node c is member `step[c]` (an index or a name) of node
 * `parent[c]`, or the root when its parent is -1; a parent comes before its
 * children. Number m, written from `starts[m]` on, is in node `holders[m]`:
 * index `at[m]` of an array, or (`at[m]` < 0) the member whose name is
 * written from -1 - `at[m]` on, the quote before it. `root` is the text's own
 * number when the text is one such number. (Positions, not texts: a million
 * texts kept cost more than all the rest.)
 * @typedef {object} Survey
 * @property {boolean} deep
 * @property {boolean} longStrings
 * @property {number[]} parent
 * @property {(string | number)[]} step
 * @property {Positions} holders
 * @property {Positions} at
 * @property {Positions} starts
 * @property {JsonNumber | null} root
 */

/** A growing list of text positions, held as 32-bit integers. */
export class Positions {
  constructor() {
    this.data = new Int32Array(64);
    this.length = 0;
  }

  /** @param {number} position */
  push(position) {
    if (this.length === this.data.length) {
      const more = new Int32Array(this.data.length * 2);
      more.set(this.data);
      this.data = more;
    }
    this.data[this.length++] = position;
  }
}

/**
 * A look at a JSON text without building its value. It follows the nesting,
 * counts the members of each array and notes each object's member names, and
 * finds every number that does not read back as written with the way to it.
 * A number reads back as written unless it has an exponent, a fraction ending
 * in 0, more than 15 digits, six zeros or more after "0." (JavaScript writes
 * those with an exponent), or is -0 (any other has at most 15 significant
 * digits, which a double keeps); those are checked against their value.
 * Strings are skipped with indexOf. It stops at the first container deeper
 * than `maxDepth`. On text that is not JSON it may answer anything: the parse
 * that follows refuses it.
 * @param {string} text
 * @param {number} maxDepth
 * @param {((text: string, start: number, end: number) => JsonNumber | null) | null} keep
 *   the JsonNumber of a number written in the text, null when it reads back
 *   as written (see sharedNumbers); null: numbers are not examined
 * @returns {Survey}
 */
function surveyJson(text, maxDepth, keep) {
  const n = text.length;
  /** @type {Survey} */
  const found = {
    deep: false,
    longStrings: false,
    parent: [],
    step: [],
    holders: new Positions(),
    at: new Positions(),
    starts: new Positions(),
    root: null,
  };
  // The open containers, one entry per level: whether it is an array, its
  // members so far (arrays: commas seen), where its last member name lies
  // (objects), and its node once it is on the way to a kept number.
  /** @type {boolean[]} */
  const isArray = [];
  /** @type {number[]} */
  const members = [];
  /** @type {number[]} */
  const nameStart = [];
  /** @type {number[]} */
  const node = [];
  let depth = 0;
  let expectName = false;
  let strings = 0;
  let stringChars = 0;
  // The member of the container at `level` that is open or being read.
  const memberAt = (/** @type {number} */ level) => (isArray[level] ? members[level] : nameText(text, nameStart[level]));
  // The node of the container at `level`, made (with its parents) when missing.
  const nodeOf = (/** @type {number} */ level) => {
    let from = level;
    while (from > 0 && node[from - 1] === -1) from--;
    for (let l = from; l <= level; l++) {
      if (node[l] !== -1) continue;
      node[l] = found.parent.push(l === 0 ? -1 : node[l - 1]) - 1;
      found.step.push(l === 0 ? 0 : memberAt(l - 1));
    }
    return node[level];
  };
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      let end = text.indexOf('"', i + 1);
      for (;;) {
        if (end === -1) return found;
        let k = end - 1;
        while (text.charCodeAt(k) === 0x5c) k--;
        if ((end - 1 - k) % 2 === 0) break;
        end = text.indexOf('"', end + 1);
      }
      strings++;
      stringChars += end - i - 1;
      if (expectName) {
        nameStart[depth - 1] = i;
        expectName = false;
      }
      i = end;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > maxDepth) {
        found.deep = true;
        return found;
      }
      isArray[depth - 1] = c === 0x5b;
      members[depth - 1] = 0;
      node[depth - 1] = -1;
      expectName = c === 0x7b;
    } else if (c === 0x5d || c === 0x7d) {
      depth--;
      expectName = false;
    } else if (c === 0x2c) {
      if (depth > 0) {
        members[depth - 1]++;
        expectName = !isArray[depth - 1];
      }
    } else if (keep !== null && (c === 0x2d || (c >= 0x30 && c <= 0x39))) {
      let k = c === 0x2d ? i + 1 : i;
      const intStart = k;
      while (k < n && isDigit(text.charCodeAt(k))) k++;
      let digits = k - intStart;
      const zero = digits === 1 && text.charCodeAt(intStart) === 0x30;
      let next = text.charCodeAt(k);
      let mayKeep = zero && c === 0x2d; // "-0"
      if (next === 0x2e) {
        const fractionStart = ++k;
        while (k < n && isDigit(text.charCodeAt(k))) k++;
        if (k > fractionStart && text.charCodeAt(k - 1) === 0x30) mayKeep = true; // "1.50"
        if (zero && text.startsWith('000000', fractionStart)) mayKeep = true; // "0.0000001"
        digits += k - fractionStart;
        next = text.charCodeAt(k);
      }
      if (next === 0x65 || next === 0x45) {
        mayKeep = true;
        k++;
        next = text.charCodeAt(k);
        if (next === 0x2b || next === 0x2d) k++;
        while (k < n && isDigit(text.charCodeAt(k))) k++;
      }
      if (mayKeep || digits > 15) {
        const number = keep(text, i, k);
        if (number !== null) {
          if (depth === 0) {
            found.root = number;
          } else {
            const level = depth - 1;
            found.holders.push(nodeOf(level));
            found.at.push(isArray[level] ? members[level] : -1 - nameStart[level]);
            found.starts.push(i);
          }
        }
      }
      i = k - 1;
    }
  }
  found.longStrings = strings > 0 && stringChars >= strings * LONG_STRING_CHARS;
  return found;
}

/** @param {number} c a UTF-16 code unit */
function isDigit(c) {
  return c >= 0x30 && c <= 0x39;
}

/**
 * The JsonNumber of the number written in `text` from `start` to `end`, or
 * null when it reads back as written; one JsonNumber for each text written
 * alike (up to SHARED_NUMBERS texts; a JsonNumber holds nothing that
 * changes). A number written as the one before it is not even sliced.
 * @returns {(text: string, start: number, end: number) => JsonNumber | null}
 */
function sharedNumbers() {
  /** @type {Map<string, JsonNumber | null>} */
  const shared = new Map();
  let last = '';
  /** @type {JsonNumber | null} */
  let lastNumber = null;
  return (text, start, end) => {
    if (end - start === last.length && text.startsWith(last, start)) return lastNumber;
    const written = text.slice(start, end);
    let number = shared.get(written);
    if (number === undefined) {
      number = String(Number(written)) === written ? null : new JsonNumber(written);
      if (shared.size < SHARED_NUMBERS) shared.set(written, number);
    }
    last = written;
    lastNumber = number;
    return number;
  };
}

/**
 * Puts the numbers a survey found into the value JSON.parse read from the same
 * text, each where it stands with the same value (a member that a later one of
 * the same name replaced is not there any more). Returns the value.
 * @param {string} text
 * @param {any} root
 * @param {Survey} survey
 * @param {(text: string, start: number, end: number) => JsonNumber | null} kept
 * @returns {any}
 */
function placeKept(text, root, survey, kept) {
  if (survey.root !== null) return root === survey.root.valueOf() ? survey.root : root;
  // Each node's container in the value (undefined: not there).
  /** @type {any[]} */
  const containers = [];
  for (let c = 0; c < survey.parent.length; c++) {
    const parent = survey.parent[c];
    containers.push(parent === -1 ? containerOrUndefined(root) : memberOf(containers[parent], survey.step[c]));
  }
  const holders = survey.holders.data;
  const ats = survey.at.data;
  const starts = survey.starts.data;
  for (let m = 0; m < survey.holders.length; m++) {
    const container = containers[holders[m]];
    if (container === undefined) continue;
    const at = ats[m] >= 0 ? ats[m] : nameText(text, -1 - ats[m]);
    let end = starts[m] + 1;
    while (isNumberChar(text.charCodeAt(end))) end++;
    const number = /** @type {JsonNumber} */ (kept(text, starts[m], end));
    if (memberOf(container, at, false) !== number.valueOf()) continue;
    if (typeof at === 'number') container[at] = number;
    else setMember(container, at, number);
  }
  return root;
}

/**
 * The member name whose opening quote is at `start`.
 * @param {string} text
 * @param {number} start
 * @returns {string}
 */
function nameText(text, start) {
  let end = text.indexOf('"', start + 1);
  for (;;) {
    let k = end - 1;
    while (text.charCodeAt(k) === 0x5c) k--;
    if ((end - 1 - k) % 2 === 0) break;
    end = text.indexOf('"', end + 1);
  }
  const quoted = text.slice(start, end + 1);
  return quoted.includes('\\') ? JSON.parse(quoted) : quoted.slice(1, -1);
}

/** @param {number} c a UTF-16 code unit */
function isNumberChar(c) {
  return (c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d;
}

/**
 * @param {unknown} value
 * @returns {any} the value when it is an array or object, else undefined
 */
function containerOrUndefined(value) {
  return value !== null && typeof value === 'object' ? value : undefined;
}

/**
 * Member `at` of a container: an index of an array, an own member of an
 * object; undefined when there is no such member (or, with `container` set,
 * when it is no container).
 * @param {any} holder
 * @param {string | number} at
 * @param {boolean} [container]
 * @returns {any}
 */
function memberOf(holder, at, container = true) {
  if (holder === undefined) return undefined;
  let member;
  if (Array.isArray(holder)) {
    if (typeof at !== 'number' || at >= holder.length) return undefined;
    member = holder[at];
  } else {
    if (typeof at !== 'string' || !Object.hasOwn(holder, at)) return undefined;
    member = holder[at];
  }
  return container ? containerOrUndefined(member) : member;
}

/**
 * Parses JSON text like JSON.parse (no reviver), except that a number whose
 * text does not read back as written becomes a JsonNumber (with `keep`, the
 * default; else every number is plain; one JsonNumber stands for all the
 * numbers of one text written alike). The text is surveyed first (see
 * surveyJson), then read by JSON.parse, and the numbers the survey found are
 * put in their places; a text whose strings are long is read instead by the
 * parser below, linear in the text's length and without recursion, which
 * finds strings with indexOf and slices them, so long strings cost less than
 * in JSON.parse. Throws SyntaxError on text that is not JSON, and
 * JsonNestingError for containers nested deeper than `maxDepth`.
 * @param {string} text
 * @param {{ maxDepth?: number, keep?: boolean }} [options]
 * @returns {any}
 */
export function parseJsonKeepingNumbers(text, { maxDepth = Infinity, keep = true } = {}) {
  const kept = sharedNumbers();
  const survey = surveyJson(text, maxDepth, keep ? kept : null);
  if (survey.deep) throw new JsonNestingError(maxDepth);
  if (!survey.longStrings) {
    const value = JSON.parse(text);
    return survey.root === null && survey.holders.length === 0 ? value : placeKept(text, value, survey, kept);
  }
  // Long strings: the parser below.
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
    return (keep && kept(text, start, i)) || value;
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

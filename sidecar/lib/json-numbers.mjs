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
 * The decimal text of a number value: as written when it was kept, else its own.
 * @param {unknown} value
 * @returns {string}
 */
export function numberText(value) {
  return value instanceof JsonNumber ? value.text : String(value);
}

/**
 * The value with every kept number turned back into a plain number; parts
 * without one are shared, not copied.
 * @param {any} value
 * @returns {any}
 */
export function plainNumbers(value) {
  if (value instanceof JsonNumber) return value.valueOf();
  if (value === null || typeof value !== 'object' || !holdsKept(value)) return value;
  if (Array.isArray(value)) return value.map(plainNumbers);
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const key of Object.keys(value)) setMember(out, key, plainNumbers(value[key]));
  return out;
}

/**
 * @param {unknown} value
 * @returns {boolean}
 */
function holdsKept(value) {
  /** @type {any[]} */
  const stack = [value];
  while (stack.length > 0) {
    const v = stack.pop();
    if (v instanceof JsonNumber) return true;
    if (v === null || typeof v !== 'object') continue;
    if (Array.isArray(v)) {
      for (let k = 0; k < v.length; k++) stack.push(v[k]);
    } else {
      for (const key of Object.keys(v)) stack.push(v[key]);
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

const CONTROL = /[\u0000-\u001f]/;
const NUMBER = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$/;

/** @param {number} c a UTF-16 code unit */
function isWhitespace(c) {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

/**
 * Parses JSON text like JSON.parse (no reviver), except that a number whose
 * text does not read back as written becomes a JsonNumber. Linear in the
 * text's length and without recursion, so nesting depth cannot exhaust the
 * stack; strings are found with indexOf and sliced, so long strings cost
 * little more than in JSON.parse. Throws SyntaxError on text that is not JSON.
 * @param {string} text
 * @returns {any}
 */
export function parseJsonKeepingNumbers(text) {
  const n = text.length;
  let i = 0;
  // Each open container: { value, key (objects: the pending member name) }.
  /** @type {{ value: any, key: string | null }[]} */
  const stack = [];
  let root;
  let haveRoot = false;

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
    const backslash = text.indexOf('\\', start);
    if (backslash === -1 || backslash >= end) {
      const plain = text.slice(start, end);
      if (CONTROL.test(plain)) fail();
      return plain;
    }
    return JSON.parse(text.slice(start - 1, end + 1));
  };

  const readNumber = () => {
    const start = i;
    if (text.charCodeAt(i) === 0x2d) i++;
    const digitsFrom = i;
    while (i < n) {
      const c = text.charCodeAt(i);
      if ((c >= 0x30 && c <= 0x39) || c === 0x2e || c === 0x65 || c === 0x45 || c === 0x2b || c === 0x2d) i++;
      else break;
    }
    if (i === digitsFrom) fail();
    const written = text.slice(start, i);
    if (!NUMBER.test(written)) fail();
    const value = Number(written);
    return String(value) === written ? value : new JsonNumber(written);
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

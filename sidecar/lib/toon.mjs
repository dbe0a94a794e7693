// @ts-check
// The compact tabular text form of JSON tool results.
//
// An object is written as "key: value" lines, a nested object as "key:" with
// its members indented by two spaces, an array of primitives as
// "key[N]: a,b,c", and an array of objects that all have the same primitive
// members in the same order as one header and one row per element:
//
//   users[2]{id,name,role}:
//     1,Alice,admin
//     2,Bob,"a, b"
//
// Any other array (mixed, nested) stays inline JSON after "key: ". Strings are
// written bare unless they could be read as something else, in which case they
// are written as JSON strings. A result is converted only when the text reads
// back to the same JSON and is shorter than the original; otherwise it stays as
// it was.

import { parseJsonKeepingNumbers } from './json-numbers.mjs';
import { MAX_NESTING } from './jsonrpc.mjs';

const MAX_DEPTH = 64;

const BARE_KEY = /^[A-Za-z_$][A-Za-z0-9_$.-]*$/;
const NUMBER = /^-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?$/;

/**
 * @param {unknown} v
 * @returns {v is Record<string, any>}
 */
function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/**
 * @param {unknown} v
 * @returns {v is string | number | boolean | null}
 */
function isPrimitive(v) {
  return v === null || typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';
}

/**
 * @param {object} obj
 * @param {string} key
 * @param {unknown} value
 */
function setOwn(obj, key, value) {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

// ---------------------------------------------------------------------------
// Encoding

/**
 * @param {string} s
 * @returns {boolean}
 */
function bareStringOk(s) {
  if (s.length === 0 || s === 'null' || s === 'true' || s === 'false') return false;
  const first = s.charCodeAt(0);
  // Anything that starts like a number, a JSON string, object or array.
  if ((first >= 0x30 && first <= 0x39) || first === 0x2d || first === 0x2b || first === 0x2e) return false;
  if (first === 0x22 || first === 0x7b || first === 0x5b) return false;
  if (s.charCodeAt(0) === 0x20 || s.charCodeAt(s.length - 1) === 0x20) return false;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x20 || c === 0x7f || c === 0x2c || c === 0x22 || c === 0x5c) return false;
    if (c === 0x2028 || c === 0x2029 || (c >= 0xd800 && c <= 0xdfff)) return false;
  }
  return true;
}

/**
 * @param {string | number | boolean | null} v
 * @returns {string}
 */
function scalar(v) {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return JSON.stringify(v);
  return bareStringOk(v) ? v : JSON.stringify(v);
}

/**
 * @param {string} k
 * @returns {string}
 */
function key(k) {
  return BARE_KEY.test(k) ? k : JSON.stringify(k);
}

// The member names of a tabular array, or null when the array is not one.
/**
 * @param {unknown[]} arr
 * @returns {string[] | null}
 */
function tableFields(arr) {
  if (arr.length === 0 || !isPlainObject(arr[0])) return null;
  const fields = Object.keys(arr[0]);
  if (fields.length === 0) return null;
  for (const row of arr) {
    if (!isPlainObject(row)) return null;
    const keys = Object.keys(row);
    if (keys.length !== fields.length) return null;
    for (let k = 0; k < keys.length; k++) {
      if (keys[k] !== fields[k] || !isPrimitive(row[keys[k]])) return null;
    }
  }
  return fields;
}

/**
 * @param {string} prefix
 * @param {any[]} arr
 * @param {string} indent
 * @param {string[]} lines
 * @returns {boolean}
 */
function encodeArrayHead(prefix, arr, indent, lines) {
  if (arr.length === 0) {
    lines.push(`${prefix}[0]:`);
    return true;
  }
  if (arr.every(isPrimitive)) {
    lines.push(`${prefix}[${arr.length}]: ${arr.map(scalar).join(',')}`);
    return true;
  }
  const fields = tableFields(arr);
  if (fields === null) return false;
  lines.push(`${prefix}[${arr.length}]{${fields.map(key).join(',')}}:`);
  const rowIndent = indent + '  ';
  for (const row of arr) lines.push(rowIndent + fields.map((f) => scalar(row[f])).join(','));
  return true;
}

/**
 * @param {Record<string, any>} obj
 * @param {number} depth
 * @param {string[]} lines
 */
function encodeObject(obj, depth, lines) {
  const indent = '  '.repeat(depth);
  for (const k of Object.keys(obj)) {
    const v = obj[k];
    const head = indent + key(k);
    if (isPrimitive(v)) {
      lines.push(`${head}: ${scalar(v)}`);
    } else if (Array.isArray(v)) {
      if (!encodeArrayHead(head, v, indent, lines)) lines.push(`${head}: ${JSON.stringify(v)}`);
    } else if (Object.keys(v).length === 0) {
      lines.push(`${head}: {}`);
    } else if (depth + 1 >= MAX_DEPTH) {
      lines.push(`${head}: ${JSON.stringify(v)}`);
    } else {
      lines.push(`${head}:`);
      encodeObject(v, depth + 1, lines);
    }
  }
}

// The compact form of a JSON value, or null when the value has none (a bare
// primitive, an empty object, an array that is neither primitive nor tabular).
/**
 * @param {unknown} value
 * @returns {string | null}
 */
export function encodeToon(value) {
  try {
    /** @type {string[]} */
    const lines = [];
    if (Array.isArray(value)) {
      if (!encodeArrayHead('', value, '', lines)) return null;
    } else if (isPlainObject(value) && Object.keys(value).length > 0) {
      encodeObject(value, 0, lines);
    } else {
      return null;
    }
    return lines.join('\n');
  } catch {
    return null; // too deep for JSON.stringify
  }
}

// ---------------------------------------------------------------------------
// Decoding

class ToonSyntaxError extends Error {}

/**
 * @param {string} message
 * @param {number} lineNo
 * @returns {never}
 */
function fail(message, lineNo) {
  throw new ToonSyntaxError(`${message} (line ${lineNo + 1})`);
}

// End offset (after the closing quote) of the JSON string starting at `p`.
/**
 * @param {string} s
 * @param {number} p
 * @returns {number}
 */
function jsonStringEnd(s, p) {
  for (let i = p + 1; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x5c) i++;
    else if (c === 0x22) return i + 1;
  }
  return -1;
}

/**
 * @param {string} s
 * @param {number} p
 * @param {number} lineNo
 * @returns {{ key: string, end: number }}
 */
function readKey(s, p, lineNo) {
  if (s.charCodeAt(p) === 0x22) {
    const end = jsonStringEnd(s, p);
    if (end < 0) fail('unterminated key', lineNo);
    return { key: JSON.parse(s.slice(p, end)), end };
  }
  let end = p;
  while (end < s.length && /[A-Za-z0-9_$.-]/.test(s[end])) end++;
  const k = s.slice(p, end);
  if (!BARE_KEY.test(k)) fail('bad key', lineNo);
  return { key: k, end };
}

/**
 * @param {string} t
 * @param {number} lineNo
 * @returns {string | number | boolean | null}
 */
function parseScalar(t, lineNo) {
  if (t.length === 0) fail('empty value', lineNo);
  if (t.charCodeAt(0) === 0x22) {
    if (jsonStringEnd(t, 0) !== t.length) fail('bad string', lineNo);
    return JSON.parse(t);
  }
  if (t === 'null') return null;
  if (t === 'true') return true;
  if (t === 'false') return false;
  if (NUMBER.test(t)) return Number(t);
  if (!bareStringOk(t)) fail('bad bare value', lineNo);
  return t;
}

/**
 * @param {string} s
 * @param {number} lineNo
 * @returns {(string | number | boolean | null)[]}
 */
function splitScalars(s, lineNo) {
  const out = [];
  let p = 0;
  for (;;) {
    let end;
    if (s.charCodeAt(p) === 0x22) {
      end = jsonStringEnd(s, p);
      if (end < 0) fail('unterminated string', lineNo);
    } else {
      end = s.indexOf(',', p);
      if (end < 0) end = s.length;
    }
    out.push(parseScalar(s.slice(p, end), lineNo));
    if (end === s.length) return out;
    if (s.charCodeAt(end) !== 0x2c) fail('expected ","', lineNo);
    p = end + 1;
  }
}

/**
 * @param {string} line
 * @returns {number}
 */
function indentOf(line) {
  let n = 0;
  while (n < line.length && line.charCodeAt(n) === 0x20) n++;
  return n;
}

// Parses an array head "[N]" or "[N]{f,...}" followed by ":" at `p`; reads its
// elements (rows on the following lines). Returns [array, nextLine].
/**
 * @param {string[]} lines
 * @param {number} lineNo
 * @param {number} p
 * @param {number} depth
 * @returns {[unknown[], number]}
 */
function decodeArray(lines, lineNo, p, depth) {
  const s = lines[lineNo];
  const close = s.indexOf(']', p);
  if (close < 0) fail('expected "]"', lineNo);
  const countText = s.slice(p + 1, close);
  if (!/^(0|[1-9][0-9]*)$/.test(countText)) fail('bad length', lineNo);
  const count = Number(countText);
  let q = close + 1;
  let fields = null;
  if (s[q] === '{') {
    fields = [];
    q++;
    for (;;) {
      const { key: f, end } = readKey(s, q, lineNo);
      fields.push(f);
      q = end;
      if (s[q] === ',') q++;
      else if (s[q] === '}') break;
      else fail('expected "," or "}"', lineNo);
    }
    q++;
  }
  if (s[q] !== ':') fail('expected ":"', lineNo);
  const rest = s.slice(q + 1);
  if (fields === null) {
    if (count === 0) {
      if (rest !== '') fail('unexpected text', lineNo);
      return [[], lineNo + 1];
    }
    if (!rest.startsWith(' ')) fail('expected values', lineNo);
    const values = splitScalars(rest.slice(1), lineNo);
    if (values.length !== count) fail('length mismatch', lineNo);
    return [values, lineNo + 1];
  }
  if (rest !== '' || count === 0) fail('bad table head', lineNo);
  const rows = [];
  const rowIndent = (depth + 1) * 2;
  let n = lineNo + 1;
  for (let r = 0; r < count; r++, n++) {
    if (n >= lines.length) fail('missing rows', n - 1);
    const line = lines[n];
    if (indentOf(line) !== rowIndent) fail('bad row indent', n);
    const values = splitScalars(line.slice(rowIndent), n);
    if (values.length !== fields.length) fail('row width mismatch', n);
    const row = {};
    fields.forEach((f, k) => setOwn(row, f, values[k]));
    rows.push(row);
  }
  return [rows, n];
}

// Reads the members at `depth` from `lineNo` on. Returns [object, nextLine].
/**
 * @param {string[]} lines
 * @param {number} lineNo
 * @param {number} depth
 * @returns {[Record<string, unknown>, number]}
 */
function decodeObject(lines, lineNo, depth) {
  /** @type {Record<string, unknown>} */
  const obj = {};
  const want = depth * 2;
  let n = lineNo;
  let members = 0;
  while (n < lines.length) {
    const s = lines[n];
    const ind = indentOf(s);
    if (ind < want) break;
    if (ind > want) fail('unexpected indent', n);
    const { key: k, end } = readKey(s, ind, n);
    if (Object.prototype.hasOwnProperty.call(obj, k)) fail('duplicate key', n);
    members++;
    if (s[end] === '[') {
      const [arr, next] = decodeArray(lines, n, end, depth);
      setOwn(obj, k, arr);
      n = next;
      continue;
    }
    if (s[end] !== ':') fail('expected ":"', n);
    const rest = s.slice(end + 1);
    if (rest === '') {
      if (depth + 1 > MAX_DEPTH) fail('too deep', n);
      const [child, next] = decodeObject(lines, n + 1, depth + 1);
      if (next === n + 1) fail('empty block', n);
      setOwn(obj, k, child);
      n = next;
      continue;
    }
    if (!rest.startsWith(' ')) fail('expected " "', n);
    const t = rest.slice(1);
    setOwn(obj, k, t.startsWith('{') || t.startsWith('[') ? JSON.parse(t) : parseScalar(t, n));
    n++;
  }
  if (members === 0) fail('empty object', lineNo);
  return [obj, n];
}

// Reads the compact form back into a JSON value; throws on malformed text.
/**
 * @param {string} text
 * @returns {unknown}
 */
export function decodeToon(text) {
  const lines = text.split('\n');
  let value;
  let next;
  if (lines[0].startsWith('[')) [value, next] = decodeArray(lines, 0, 0, 0);
  else [value, next] = decodeObject(lines, 0, 0);
  if (next !== lines.length) fail('trailing text', next);
  return value;
}

// ---------------------------------------------------------------------------
// Reading JSON text exactly

// sign, significant digits and exponent of a decimal number text. The zeros
// around the digits are counted by hand: a pattern that strips zeros at the
// end tries again from every zero of a long run, which is quadratic.
/**
 * @param {string} t
 * @returns {string | null}
 */
function decimalParts(t) {
  const m = /^(-?)([0-9]+)(?:\.([0-9]+))?(?:[eE]([+-]?[0-9]+))?$/.exec(t);
  if (!m) return null;
  const digits = m[2] + (m[3] ?? '');
  let first = 0;
  while (first < digits.length && digits.charCodeAt(first) === 0x30) first++;
  let end = digits.length;
  while (end > first && digits.charCodeAt(end - 1) === 0x30) end--;
  if (end === first) return `${m[1]}e0`;
  const exp = Number(m[4] ?? 0) - (m[3] ?? '').length + (digits.length - end);
  return `${m[1]}${digits.slice(first, end)}e${exp}`;
}

// True when the number text is exactly the double it reads as, so writing the
// double back loses nothing ("0.1" yes; "12345678901234567890" and "-0" no).
/**
 * @param {string} t
 * @returns {boolean}
 */
function numberExact(t) {
  const n = Number(t);
  if (!Number.isFinite(n)) return false;
  const a = decimalParts(t);
  return a !== null && a === decimalParts(String(n));
}

// Parses JSON text; undefined when it is not JSON or when the parsed value
// would not say the same thing: a repeated key (the parser keeps only one) or
// a number that a double does not hold exactly. A text nested deeper than a
// message may be is not parsed (JSON.parse keeps some 100 bytes for each open
// level): it keeps its form.
/**
 * @param {string} text
 * @returns {unknown}
 */
export function parseJsonExact(text) {
  let value;
  try {
    value = parseJsonKeepingNumbers(text, { maxDepth: MAX_NESTING, keep: false });
  } catch {
    return undefined;
  }
  const stack = [];
  let expectKey = false;
  const n = text.length;
  for (let i = 0; i < n; ) {
    const c = text.charCodeAt(i);
    if (c === 0x7b) {
      stack.push(new Set());
      expectKey = true;
      i++;
    } else if (c === 0x5b) {
      stack.push(null);
      expectKey = false;
      i++;
    } else if (c === 0x7d || c === 0x5d) {
      stack.pop();
      i++;
    } else if (c === 0x2c) {
      expectKey = stack.length > 0 && stack[stack.length - 1] !== null;
      i++;
    } else if (c === 0x22) {
      const end = jsonStringEnd(text, i);
      if (expectKey) {
        const k = JSON.parse(text.slice(i, end));
        const seen = /** @type {Set<string>} */ (stack[stack.length - 1]);
        if (seen.has(k)) return undefined;
        seen.add(k);
        expectKey = false;
      }
      i = end;
    } else if (c === 0x2d || (c >= 0x30 && c <= 0x39)) {
      let end = i + 1;
      while (end < n && /[0-9eE.+-]/.test(text[end])) end++;
      if (!numberExact(text.slice(i, end))) return undefined;
      i = end;
    } else {
      i++;
    }
  }
  return value;
}

// ---------------------------------------------------------------------------
// Tool results

// The compact form of a JSON text when it reads back to the same JSON and is
// shorter; otherwise null.
/**
 * @param {unknown} text
 * @returns {string | null}
 */
export function toonFromJsonText(text) {
  if (typeof text !== 'string') return null;
  const value = parseJsonExact(text);
  if (value === undefined || value === null || typeof value !== 'object') return null;
  const encoded = encodeToon(value);
  if (encoded === null || encoded.length >= text.length) return null;
  let decoded;
  try {
    decoded = decodeToon(encoded);
  } catch {
    return null;
  }
  return JSON.stringify(decoded) === JSON.stringify(value) ? encoded : null;
}

// A tool result with each JSON text item in the compact form where that form
// holds; other items, structured content and results without such text stay
// as they are. Returns the same object when nothing changed.
/**
 * @param {any} result an MCP tool result
 * @returns {any}
 */
export function applyToonToResult(result) {
  if (!isPlainObject(result) || !Array.isArray(result.content)) return result;
  let changed = false;
  const content = result.content.map((item) => {
    if (!isPlainObject(item) || item.type !== 'text' || typeof item.text !== 'string') return item;
    const compact = toonFromJsonText(item.text);
    if (compact === null) return item;
    changed = true;
    return { ...item, text: compact };
  });
  return changed ? { ...result, content } : result;
}

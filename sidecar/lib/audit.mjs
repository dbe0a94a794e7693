// @ts-check
// Audit markers: one standard-error line per tool call,
// "@@HALVIX_AUDIT@@" + Base64url (no padding) of the JSON audit event.
//
// Every text of the event that comes from the client or an upstream (the tool
// name, the error summary, the client's name and version) has its personal
// data masked here in its decoded view (JSON in an error text, percent-encoding
// in a name: see judgeText), whatever the connection's policies: the event
// travels on standard error, into the audit log and on to the manager. Each
// reading of a text also replaces the projection's secrets: an event keeps the
// `redact` it was made with, and every later reading of its texts uses it.
import { JsonNumber, sentNumberText } from './json-numbers.mjs';
import { keptReading, keptStartReading } from './secrets.mjs';
import { TOOL_SEPARATOR } from './upstreams.mjs';

export const AUDIT_MARKER = '@@HALVIX_AUDIT@@';
const ERROR_SUMMARY_MAX = 500;
// The `redact` of each event made by auditEvent.
/** @type {WeakMap<AuditEvent, (text: string) => string>} */
const REDACTS = new WeakMap();

/**
 * @param {AuditEvent} event
 * @returns {string}
 */
export function auditMarkerLine(event) {
  return AUDIT_MARKER + Buffer.from(JSON.stringify(storedEvent(event)), 'utf8').toString('base64url');
}

// The most characters of each text that the audit record keeps. The reader
// of the marker lines drops a line over 1 MiB, so a text the client sent
// whole (a name of megabytes) would cost the call its record.
const KEPT_TOOL = 255;
const KEPT_CLIENT_NAME = 100;
const KEPT_CLIENT_VERSION = 50;
const KEPT_POLICY = 32;
// The room kept for a connection key before the tool's part, in a tool name
// that no connection answered: the record finds the connection by the longest
// key the name starts with.
const KEY_ROOM = 1024;

/**
 * The event as the record keeps it: each text cleaned and cut as the record
 * cleans and cuts it (tab, line feed and carriage return read as a space,
 * other control characters left out, at most so many characters; a lone
 * surrogate, which no JSON reader of the record takes, as U+FFFD). So the
 * line stays small and the record is the same as from the whole text. A text
 * that this changed is judged again, the last step before it is written: a cut
 * or a character left out may end or join a value that then reads as
 * personal data. It is read as when the event was made, its secrets replaced
 * by the event's own `redact`.
 * @param {AuditEvent} event an event made by auditEvent
 * @returns {AuditEvent}
 */
export function storedEvent(event) {
  const redact = REDACTS.get(event);
  if (redact === undefined) throw new TypeError('an audit event is made by auditEvent');
  const toolParts = (/** @type {string} */ t) => maskToolParts(t, redact);
  const name = (/** @type {string} */ t) => keptName(t, redact);
  const stored = { ...event };
  const key = event.connectionKey;
  const prefix = typeof key === 'string' ? key + TOOL_SEPARATOR : null;
  if (prefix !== null && event.toolName.startsWith(prefix)) {
    stored.toolName = prefix + keptText(event.toolName.slice(prefix.length), KEPT_TOOL, toolParts);
  } else {
    stored.toolName = keptText(event.toolName, KEY_ROOM + TOOL_SEPARATOR.length + KEPT_TOOL, toolParts);
  }
  if (typeof event.errorSummary === 'string') {
    stored.errorSummary = keptText(event.errorSummary, ERROR_SUMMARY_MAX, (t) => keptReading(t, redact));
  }
  if (typeof event.clientName === 'string') stored.clientName = keptText(event.clientName, KEPT_CLIENT_NAME, name);
  if (typeof event.clientVersion === 'string') stored.clientVersion = keptText(event.clientVersion, KEPT_CLIENT_VERSION, name);
  stored.piiPolicy = keptText(event.piiPolicy, KEPT_POLICY, (t) => t);
  stored.responsePiiPolicy = keptText(event.responsePiiPolicy, KEPT_POLICY, (t) => t);
  return stored;
}

// A tool's name judged as the record's tool name is: each "__"-separated part
// as a name, after the secrets of the whole name are replaced (a secret may
// hold "__" too).
/**
 * @param {string} name
 * @param {(text: string) => string} redact
 * @returns {string}
 */
function maskToolParts(name, redact) {
  return redact(name)
    .split(TOOL_SEPARATOR)
    .map((part) => keptName(part, redact))
    .join(TOOL_SEPARATOR);
}

/**
 * A name (a tool's, a client's name or version) as the record keeps it.
 * @param {string} name
 * @param {(text: string) => string} redact
 * @returns {string}
 */
function keptName(name, redact) {
  return keptReading(name, redact, { names: true });
}

/**
 * `text` cleaned and cut to `max` characters; judged again by `judge` when
 * that changed it, and so on while judging changes it (a placeholder longer
 * than the value it stands for is cut again; a masked view may hold
 * characters the cleaning leaves out or reads as a space).
 * @param {string} text
 * @param {number} max
 * @param {(text: string) => string} judge
 * @returns {string}
 */
function keptText(text, max, judge) {
  let kept = cleanedText(text, max);
  if (kept === text) return text;
  for (let round = 0; round < 4; round++) {
    const judged = judge(kept);
    if (judged === kept) return kept;
    kept = cleanedText(judged, max);
  }
  // Still changing: the end of the text is shortened until nothing in it is found.
  const chars = Array.from(kept);
  while (chars.length > 0 && judge(kept) !== kept) {
    chars.pop();
    kept = chars.join('');
  }
  return kept;
}

/**
 * Where the characters that cleanedText keeps of `text` end, when it cuts the
 * text there: the offset of the first character it would keep past `max`;
 * -1 when it keeps every character of the text it may keep.
 * @param {string} text
 * @param {number} max
 * @returns {number}
 */
function keptEnd(text, max) {
  let kept = 0;
  for (let k = 0; k < text.length; ) {
    const c = /** @type {number} */ (text.codePointAt(k));
    if (!((c <= 0x1f && c !== 0x09 && c !== 0x0a && c !== 0x0d) || (c >= 0x7f && c <= 0x9f))) {
      if (kept === max) return k;
      kept++;
    }
    k += c > 0xffff ? 2 : 1;
  }
  return -1;
}

/**
 * Tab, line feed and carriage return as a space, other control characters
 * (U+0000-U+001F, U+007F-U+009F) left out, a lone surrogate as U+FFFD, at most
 * `max` characters (code points).
 * @param {string} text
 * @param {number} max
 * @returns {string}
 */
function cleanedText(text, max) {
  let out = '';
  let kept = 0;
  for (const ch of text) {
    if (kept >= max) break;
    const c = /** @type {number} */ (ch.codePointAt(0));
    if (c === 0x09 || c === 0x0a || c === 0x0d) out += ' ';
    else if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    else if (c >= 0xd800 && c <= 0xdfff) out += '\ufffd';
    else out += ch;
    kept++;
  }
  return out;
}

/**
 * @typedef {object} AuditEvent
 * @property {string} toolName the connection key, "__" and the tool's name
 * @property {string} [connectionKey] the key of the connection the call was
 *   routed to (the tool's name may hold "__" too); absent for an unknown tool
 * @property {number} durationMs
 * @property {number} inputBytes
 * @property {number} outputBytes
 * @property {boolean} isSuccess
 * @property {number | null | undefined} httpStatus
 * @property {unknown} piiDetections
 * @property {unknown} responsePiiDetections
 * @property {string} piiPolicy
 * @property {string} responsePiiPolicy
 * @property {string} [errorSummary]
 * @property {string} [clientName]
 * @property {string} [clientVersion]
 */

/**
 * The audit event of one call, with every field the application's intake reads.
 * `toolKey` is the name the client called, `connectionKey` the key of the
 * connection it was routed to (none for an unknown tool). `redact` replaces
 * the secrets in each of its texts, whenever they are read (see storedEvent).
 * @param {object} call
 * @param {string} call.toolKey
 * @param {string} [call.connectionKey]
 * @param {number} call.startedAt
 * @param {number} call.finishedAt
 * @param {unknown} call.argumentsValue
 * @param {unknown} call.result
 * @param {boolean} call.isSuccess
 * @param {number | null} [call.httpStatus]
 * @param {unknown} [call.errorSummary]
 * @param {{ name?: string, version?: string } | null} [call.client]
 * @param {{ request?: string, response?: string } | null} [call.policy]
 * @param {unknown} [call.piiDetections]
 * @param {unknown} [call.responsePiiDetections]
 * @param {(text: string) => string} call.redact
 * @returns {AuditEvent}
 */
export function auditEvent({
  toolKey,
  connectionKey,
  startedAt,
  finishedAt,
  argumentsValue,
  result,
  isSuccess,
  httpStatus,
  errorSummary,
  client,
  policy,
  piiDetections = null,
  responsePiiDetections = null,
  redact,
}) {
  const toolName = auditedToolName(toolKey, connectionKey, redact);
  /** @type {AuditEvent} */
  const event = {
    toolName,
    ...(connectionKey === undefined ? {} : { connectionKey }),
    durationMs: Math.max(0, Math.round(finishedAt - startedAt)),
    inputBytes: jsonBytes(argumentsValue ?? {}),
    outputBytes: result === undefined ? 0 : jsonBytes(result),
    isSuccess,
    httpStatus,
    piiDetections,
    responsePiiDetections,
    piiPolicy: policy?.request ?? 'off',
    responsePiiPolicy: policy?.response ?? 'off',
  };
  if (errorSummary !== undefined && errorSummary !== null) {
    // The summary may name the tool: as in the record.
    let summary = String(errorSummary);
    if (typeof toolKey === 'string' && toolKey.length > 0) summary = summary.replaceAll(toolKey, toolName);
    // Judged here as far as can reach into what the record keeps of it (its
    // secrets replaced in the whole of it); cut to what the record keeps, and
    // judged again after the cut, where the line is written (storedEvent).
    event.errorSummary = keptStartReading(summary, redact, (t) => keptEnd(t, ERROR_SUMMARY_MAX));
  }
  if (typeof client?.name === 'string' && client.name) event.clientName = keptName(client.name, redact);
  if (typeof client?.version === 'string' && client.version) event.clientVersion = keptName(client.version, redact);
  REDACTS.set(event, redact);
  return event;
}

// The tool name the audit record carries. The name comes from the client, so
// personal data in it is masked (the call itself went to the name as given);
// the connection key of a known connection is the projection's own and stays
// whole, so the record still names it. Each "__"-separated part is masked on
// its own, as a name: "lookup__frank@example.com" keeps "lookup__"; a part
// with percent escapes is judged decoded ("card%204111%201111%201111%201111").
/**
 * @param {unknown} toolKey
 * @param {string | undefined} connectionKey
 * @param {(text: string) => string} redact
 * @returns {string}
 */
export function auditedToolName(toolKey, connectionKey, redact) {
  const name = String(toolKey);
  const prefix = connectionKey === undefined ? '' : connectionKey + TOOL_SEPARATOR;
  if (prefix === '' || !name.startsWith(prefix)) return maskToolParts(name, redact);
  return prefix + maskToolParts(name.slice(prefix.length), redact);
}

/**
 * The size in bytes of the UTF-8 JSON text of a value, as JSON.stringify
 * would write it. Counted by walking the value, so a large argument or result
 * is not written out once more only to be measured: a string of printable
 * ASCII without quote or backslash is its length plus its quotes; any other
 * string, and anything that is not plain JSON data, is measured by writing it.
 * @param {unknown} value
 * @returns {number}
 */
export function jsonBytes(value) {
  try {
    return plainJsonBytes(value) ?? Buffer.byteLength(JSON.stringify(value) ?? '', 'utf8');
  } catch {
    return 0;
  }
}

const NEEDS_ESCAPE_OR_UTF8 = /[^\x20\x21\x23-\x5b\x5d-\x7e]/;

/** @param {string} s */
function stringBytes(s) {
  return NEEDS_ESCAPE_OR_UTF8.test(s) ? Buffer.byteLength(JSON.stringify(s), 'utf8') : s.length + 2;
}

// Whether an array starts with a number, a boolean, null or a short string:
// such an array is counted by writing it out, much faster than member by
// member for numbers and escapes. The count is the same either way (what the
// walk below refuses, JSON.stringify writes as the whole value's text would
// hold it); only an array with long strings after its start costs a copy.
/**
 * @param {unknown[]} array
 * @returns {boolean}
 */
function scalarFirst(array) {
  const v = array[0];
  return typeof v === 'number' || typeof v === 'boolean' || v === null || (typeof v === 'string' && v.length <= 1024);
}

// The byte count of plain JSON data (objects, arrays, strings, finite
// numbers and numbers kept as written, booleans, null), or null for anything else.
/**
 * @param {unknown} root
 * @returns {number | null}
 */
function plainJsonBytes(root) {
  let total = 0;
  // A number kept as written is counted as what is sent for it, not written
  // out (a Number object is written many times slower than a number). One
  // object stands for the numbers of a message written alike: the last one's
  // count is kept.
  /** @type {JsonNumber | null} */
  let lastKept = null;
  let lastKeptBytes = 0;
  const keptBytes = (/** @type {JsonNumber} */ n) => {
    if (n !== lastKept) {
      lastKept = n;
      lastKeptBytes = sentNumberText(n).length;
    }
    return lastKeptBytes;
  };
  const stack = /** @type {any[]} */ ([root]);
  while (stack.length > 0) {
    const v = stack.pop();
    if (v === null || v === true || v === false) {
      total += v === null ? 4 : v ? 4 : 5;
    } else if (typeof v === 'string') {
      total += stringBytes(v);
    } else if (typeof v === 'number') {
      if (!Number.isFinite(v)) return null;
      total += String(v).length;
    } else if (v instanceof JsonNumber) {
      total += keptBytes(v);
    } else if (Array.isArray(v)) {
      if (scalarFirst(v)) {
        total += Buffer.byteLength(JSON.stringify(v), 'utf8');
        continue;
      }
      total += 2 + Math.max(0, v.length - 1);
      for (let k = 0; k < v.length; k++) {
        const member = v[k];
        if (member === undefined) return null;
        if (member instanceof JsonNumber) total += keptBytes(member);
        else stack.push(member);
      }
    } else if (typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype && typeof v.toJSON !== 'function') {
      const keys = Object.keys(v);
      total += 2 + Math.max(0, keys.length - 1);
      for (const key of keys) {
        if (v[key] === undefined || typeof v[key] === 'function') return null;
        total += stringBytes(key) + 1;
        stack.push(v[key]);
      }
    } else {
      return null;
    }
  }
  return total;
}

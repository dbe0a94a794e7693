// @ts-check
// Reading JSON-RPC 2.0 messages from the clients' text, as both the stdio and
// the HTTP endpoint receive them. What is not a message gets the answer
// JSON-RPC gives for it, never silence: text that is not JSON a parse error
// (-32700, id null), JSON that is not a JSON-RPC 2.0 message an invalid
// request (-32600) with the request's id where it can be read, else null; a
// message nested deeper than MAX_NESTING an invalid request too, and one no
// reader could read an internal error (-32603).
// The arguments of a tool call keep their numbers as written (json-numbers.mjs),
// so the personal-data policies see every digit. The text is read by that
// parser alone, in time linear in its length whatever its shape.
import { JSONRPCMessageSchema } from '@modelcontextprotocol/sdk/types.js';

import { JsonNestingError, parseJsonKeepingNumbers, plainNumbers } from './json-numbers.mjs';

export const PARSE_ERROR = -32700;
export const INVALID_REQUEST = -32600;
export const INTERNAL_ERROR = -32603;
/**
 * How deep the containers of one message may nest. The SDK's transports write
 * messages with JSON.stringify, which recurses and fails some 4000 levels
 * deep; a message within this limit is written by every one of them.
 */
export const MAX_NESTING = 1000;

/** The kinds of faulty input, each logged once (see MalformedLog). */
export const FAULTS = Object.freeze({
  parse: { code: PARSE_ERROR, message: 'Parse error', log: 'a message that is not JSON was answered with a parse error (-32700)' },
  invalid: {
    code: INVALID_REQUEST,
    message: 'Invalid Request',
    log: 'a message that is not a JSON-RPC 2.0 message was answered with an invalid request error (-32600)',
  },
  batch: {
    code: INVALID_REQUEST,
    message: 'Invalid Request',
    log: 'an empty or unsupported batch was answered with an invalid request error (-32600)',
  },
  tooLarge: {
    code: INVALID_REQUEST,
    message: 'Invalid Request: message too large',
    log: 'a message over the size limit was answered with an invalid request error (-32600)',
  },
  tooDeep: {
    code: INVALID_REQUEST,
    message: 'Invalid Request: message nested too deep',
    log: `a message nested deeper than ${MAX_NESTING} levels was answered with an invalid request error (-32600)`,
  },
  internal: {
    code: INTERNAL_ERROR,
    message: 'Internal error',
    log: 'a message that could not be read was answered with an internal error (-32603)',
  },
});

/** @typedef {keyof typeof FAULTS} FaultKind */
/** @typedef {string | number | null} MessageId */

/**
 * The JSON-RPC error response of a fault kind.
 * @param {FaultKind} kind
 * @param {MessageId} [id]
 * @returns {{ jsonrpc: '2.0', id: MessageId, error: { code: number, message: string } }}
 */
export function errorResponse(kind, id = null) {
  const fault = FAULTS[kind];
  return { jsonrpc: '2.0', id, error: { code: fault.code, message: fault.message } };
}

/**
 * The id of a message that could not be accepted, where it can be read: a
 * string or an integer of a request-shaped object. A malformed response's id
 * is not echoed (it names a request of ours, not one to answer).
 * @param {any} value
 * @returns {MessageId}
 */
export function readableId(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const looksLikeResponse = !('method' in value) && ('result' in value || 'error' in value);
  if (looksLikeResponse) return null;
  const id = value.id;
  if (typeof id === 'string' || Number.isSafeInteger(id)) return id;
  return null;
}

/**
 * @param {any} value
 * @returns {boolean}
 */
function isToolCall(value) {
  return value !== null && typeof value === 'object' && value.method === 'tools/call';
}

/**
 * A message with plain numbers everywhere but in the arguments of a tool
 * call, which keep their numbers as written.
 * @param {any} message
 * @returns {any}
 */
export function plainOutsideArguments(message) {
  const params = isToolCall(message) ? message.params : null;
  if (params === null || typeof params !== 'object' || Array.isArray(params) || !Object.hasOwn(params, 'arguments')) {
    return plainNumbers(message);
  }
  const args = params.arguments;
  params.arguments = null;
  const plain = plainNumbers(message);
  params.arguments = args;
  plain.params.arguments = args;
  return plain;
}

/**
 * Reads the text of one message, or with `batch` of one message or a batch
 * (a non-empty array). Returns { message } (a value or an array of them) or
 * { fault: kind, id }. Containers may nest MAX_NESTING levels deep.
 * @param {string} text
 * @param {{ batch?: boolean }} [options]
 * @returns {{ message: any, fault?: undefined, id?: undefined } | { fault: FaultKind, id: MessageId, message?: undefined }}
 */
export function readMessageText(text, { batch = false } = {}) {
  let value;
  try {
    value = parseJsonKeepingNumbers(text, { maxDepth: MAX_NESTING });
  } catch (error) {
    if (error instanceof JsonNestingError) return { fault: 'tooDeep', id: requestIdOfText(text) };
    return { fault: 'parse', id: null };
  }
  const many = Array.isArray(value);
  if (many && (!batch || value.length === 0)) return { fault: 'batch', id: null };
  const messages = many ? value.map(plainOutsideArguments) : [plainOutsideArguments(value)];
  for (const m of messages) {
    if (!JSONRPCMessageSchema.safeParse(m).success) return { fault: 'invalid', id: many ? null : readableId(m) };
  }
  return { message: many ? messages : messages[0] };
}

/**
 * The id of a request whose text could not be read whole (a batch has none).
 * @param {string | Uint8Array} text
 * @returns {MessageId}
 */
export function requestIdOfText(text) {
  const scanner = new IdScanner().push(typeof text === 'string' ? Buffer.from(text, 'utf8') : text);
  const id = scanner.id();
  return scanner.hasMethod ? id : null;
}

/** Logs one line per kind of fault (the first of each), never the message itself. */
export class MalformedLog {
  /**
   * @param {import('./diagnostics.mjs').Diagnostics | null | undefined} diagnostics
   * @param {string} label
   */
  constructor(diagnostics, label) {
    this.diagnostics = diagnostics;
    this.label = label;
    /** @type {Set<FaultKind>} */
    this.seen = new Set();
  }

  /** @param {FaultKind} kind */
  note(kind) {
    if (this.seen.has(kind)) return;
    this.seen.add(kind);
    this.diagnostics?.warn(`${this.label}: ${FAULTS[kind].log}; later ones of this kind are not logged`);
  }
}

const ID_KEY = 'id';
const METHOD_KEY = 'method';
const MAX_ID_BYTES = 256;

/**
 * Finds the top-level "id" member of a JSON object streamed in pieces, keeping
 * no more than a few hundred bytes: tracks nesting and strings only. The id is
 * a string or an integer; anything else (or no object) gives null. It also
 * notes whether the object has a top-level "method" (a request, not a response).
 */
export class IdScanner {
  constructor() {
    this.depth = 0;
    this.started = false;
    this.isObject = false;
    this.inString = false;
    this.escape = false;
    this.expectKey = false;
    /** @type {number[] | null} */
    this.key = null; // bytes of the member name being read at depth 1
    /** @type {string | null} */
    this.lastKey = null;
    /** @type {number[] | null} */
    this.value = null; // bytes of the id value being read
    /** @type {string | number | null} */
    this.found = null;
    this.hasMethod = false;
  }

  /**
   * @param {Uint8Array} buf
   * @returns {this}
   */
  push(buf) {
    let i = 0;
    const n = buf.length;
    let nextQuote = -1;
    let nextSlash = -1;
    while (i < n) {
      if (this.inString && !this.escape && this.key === null && this.value === null) {
        // Skip string contents quickly: to the next quote or backslash.
        if (nextQuote < i) nextQuote = indexOr(buf, 0x22, i, n);
        if (nextSlash < i) nextSlash = indexOr(buf, 0x5c, i, n);
        i = Math.min(nextQuote, nextSlash);
        if (i >= n) break;
      }
      const b = buf[i++];
      if (this.inString) {
        if (this.escape) {
          this.escape = false;
        } else if (b === 0x5c) {
          this.escape = true;
        } else if (b === 0x22) {
          this.inString = false;
          if (this.key !== null) {
            this.lastKey = this.key.length <= METHOD_KEY.length ? Buffer.from(this.key).toString('latin1') : null;
            this.key = null;
            continue;
          }
        }
        this.collect(b);
        continue;
      }
      switch (b) {
        case 0x7b: // {
        case 0x5b: // [
          if (!this.started) {
            this.started = true;
            this.isObject = b === 0x7b;
            this.depth = 1;
            this.expectKey = this.isObject;
            break;
          }
          this.depth++;
          this.value = null; // an object or array is no id
          break;
        case 0x7d: // }
        case 0x5d: // ]
          this.depth--;
          if (this.depth === 0) this.endValue();
          break;
        case 0x22: // "
          this.started = true;
          this.inString = true;
          if (this.depth === 1 && this.isObject && this.expectKey) this.key = [];
          else this.collect(b);
          break;
        case 0x3a: // :
          if (this.depth === 1 && this.isObject) {
            this.expectKey = false;
            if (this.lastKey === ID_KEY) this.value = [];
            if (this.lastKey === METHOD_KEY) this.hasMethod = true;
          }
          break;
        case 0x2c: // ,
          if (this.depth === 1 && this.isObject) {
            this.endValue();
            this.expectKey = true;
            this.lastKey = null;
          }
          break;
        case 0x20:
        case 0x09:
        case 0x0a:
        case 0x0d:
          break;
        default:
          if (!this.started) this.started = true; // a scalar: no id
          this.collect(b);
      }
    }
    return this;
  }

  /** @param {number} b */
  collect(b) {
    if (this.key !== null) {
      if (this.key.length <= METHOD_KEY.length) this.key.push(b);
    } else if (this.value !== null && this.depth === 1) {
      if (this.value.length < MAX_ID_BYTES) this.value.push(b);
      else this.value = null;
    }
  }

  endValue() {
    if (this.value === null) return;
    let id = null;
    try {
      id = JSON.parse(Buffer.from(this.value).toString('utf8'));
    } catch {
      id = null;
    }
    this.found = typeof id === 'string' || Number.isSafeInteger(id) ? id : null;
    this.value = null;
  }

  id() {
    if (this.depth === 1) this.endValue(); // a line cut short within the id's value
    return this.isObject ? this.found : null;
  }
}

/**
 * @param {Uint8Array} buf
 * @param {number} byte
 * @param {number} from
 * @param {number} n
 * @returns {number}
 */
function indexOr(buf, byte, from, n) {
  const at = buf.indexOf(byte, from);
  return at === -1 ? n : at;
}

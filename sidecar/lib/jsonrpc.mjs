// @ts-check
// Reading JSON-RPC 2.0 messages from the clients' text, as both the stdio and
// the HTTP endpoint receive them. What is not a message gets the answer
// JSON-RPC gives for it, never silence: text that is not JSON a parse error
// (-32700, id null), JSON that is not a JSON-RPC 2.0 message an invalid
// request (-32600) with the request's id where it can be read, else null.
// The arguments of a tool call keep their numbers as written (json-numbers.mjs),
// so the personal-data policies see every digit. The text is read by that
// parser alone: it also finds the end of a long string with indexOf, where
// JSON.parse examines every character, so a message of megabytes of text is
// read many times faster.
import { JSONRPCMessageSchema } from '@modelcontextprotocol/sdk/types.js';

import { parseJsonKeepingNumbers, plainNumbers } from './json-numbers.mjs';

export const PARSE_ERROR = -32700;
export const INVALID_REQUEST = -32600;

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
 * { fault: kind, id }.
 * @param {string} text
 * @param {{ batch?: boolean }} [options]
 * @returns {{ message: any, fault?: undefined, id?: undefined } | { fault: FaultKind, id: MessageId, message?: undefined }}
 */
export function readMessageText(text, { batch = false } = {}) {
  let value;
  try {
    value = parseJsonKeepingNumbers(text);
  } catch {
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

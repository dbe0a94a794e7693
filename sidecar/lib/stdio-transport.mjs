// @ts-check
// The MCP server transport of stdio mode: newline-delimited JSON-RPC messages
// on a byte stream. Lines are gathered as a list of chunk pieces and joined
// once, so a message costs time linear in its size whatever the chunking.
// A message may hold up to MAX_MESSAGE_BYTES bytes; a longer one is skipped
// (nothing of it is kept) and answered with an invalid request error, with
// its id when the skipped bytes showed one, and the session goes on. Every
// other faulty line gets its JSON-RPC error answer too (jsonrpc.mjs).
import { isAscii } from 'node:buffer';

import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { JSONRPCMessageSchema } from '@modelcontextprotocol/sdk/types.js';

import { JsonNestingError, parseJsonKeepingNumbers } from './json-numbers.mjs';
import { errorResponse, IdScanner, INVALID_REQUEST, MalformedLog, MAX_NESTING, readMessageText, requestIdOfText } from './jsonrpc.mjs';

export const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

/** @typedef {{ line: Buffer, oversize?: undefined, id?: undefined } | { oversize: true, id: string | number | null, request: boolean, line?: undefined }} LineItem */

/**
 * Splits a byte stream into lines of at most `maxLineBytes` bytes (the line
 * feed and a carriage return before it not counted). `push` returns the items
 * the chunk completed: { line: Buffer } or { oversize: true, id, request }
 * (request: the line had a top-level "method").
 */
export class LineReader {
  /** @param {number} [maxLineBytes] */
  constructor(maxLineBytes = MAX_MESSAGE_BYTES) {
    this.maxLineBytes = maxLineBytes;
    /** @type {Buffer[]} */
    this.parts = [];
    this.size = 0;
    /** @type {IdScanner | null} */
    this.skipping = null; // an IdScanner while a line over the limit is skipped
  }

  /**
   * @param {Buffer} chunk
   * @returns {LineItem[]}
   */
  push(chunk) {
    /** @type {LineItem[]} */
    const items = [];
    let start = 0;
    while (start <= chunk.length) {
      const newline = chunk.indexOf(10, start);
      const stop = newline === -1 ? chunk.length : newline;
      if (stop > start) this.take(chunk.subarray(start, stop));
      if (newline === -1) break;
      items.push(this.finish());
      start = newline + 1;
    }
    return items;
  }

  /**
   * The unterminated last line when the stream ends, or null.
   * @returns {LineItem | null}
   */
  end() {
    if (this.skipping === null && this.size === 0) return null;
    return this.finish();
  }

  /** @param {Buffer} piece */
  take(piece) {
    if (this.skipping !== null) {
      this.skipping.push(piece);
      return;
    }
    // One byte of slack: a carriage return before the line feed is not counted.
    if (this.size + piece.length > this.maxLineBytes + 1) {
      this.skipping = new IdScanner();
      for (const part of this.parts) this.skipping.push(part);
      this.skipping.push(piece);
      this.parts = [];
      this.size = 0;
      return;
    }
    this.parts.push(piece);
    this.size += piece.length;
  }

  /** @returns {LineItem} */
  finish() {
    if (this.skipping !== null) {
      const skipped = this.skipping;
      this.skipping = null;
      return { oversize: true, id: skipped.id(), request: skipped.hasMethod };
    }
    let line = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.size);
    this.parts = [];
    this.size = 0;
    if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
    if (line.length > this.maxLineBytes) {
      const scanner = new IdScanner().push(line);
      return { oversize: true, id: scanner.id(), request: scanner.hasMethod };
    }
    return { line };
  }
}

/** An MCP transport (the SDK's Transport interface) over a readable and a writable stream. */
export class LineStdioTransport {
  /**
   * @param {import('node:stream').Readable} input
   * @param {import('node:stream').Writable} output
   * @param {{ rest?: Buffer | null, maxMessageBytes?: number, diagnostics?: import('./diagnostics.mjs').Diagnostics }} options
   */
  constructor(input, output, { rest, maxMessageBytes = MAX_MESSAGE_BYTES, diagnostics } = {}) {
    this.input = input;
    this.output = output;
    this.rest = rest;
    this.reader = new LineReader(maxMessageBytes);
    this.malformed = new MalformedLog(diagnostics, 'MCP stdio');
    this.closed = false;
    // The SDK's transport callbacks, set by whoever connects the transport.
    /** @type {((message: any) => void) | undefined} */
    this.onmessage = undefined;
    /** @type {((error: Error) => void) | undefined} */
    this.onerror = undefined;
    /** @type {(() => void) | undefined} */
    this.onclose = undefined;
    this.ondata = (/** @type {Buffer} */ chunk) => {
      for (const item of this.reader.push(chunk)) this.handle(item);
    };
    this.onend = () => {
      const last = this.reader.end();
      if (last !== null) this.handle(last);
    };
    this.oninputerror = (/** @type {Error} */ error) => this.onerror?.(error);
  }

  /** @returns {Promise<void>} */
  async start() {
    this.input.on('data', this.ondata);
    this.input.once('end', this.onend);
    this.input.on('error', this.oninputerror);
    if (this.rest && this.rest.length > 0) this.ondata(this.rest);
    this.rest = null;
    this.input.resume();
  }

  /** @param {LineItem} item */
  handle(item) {
    if (this.closed) return;
    if (item.oversize) {
      this.reject('tooLarge', item.id);
      return;
    }
    let read;
    try {
      const text = decodeLine(item.line);
      if (BLANK.test(text)) return; // an empty line carries no message
      read = readMessageText(text);
    } catch (/** @type {any} */ error) {
      // Not expected; the message gets its answer all the same, and the session goes on.
      this.onerror?.(error);
      read = { fault: /** @type {const} */ ('internal'), id: requestIdOfText(item.line) };
    }
    if (read.fault) {
      this.reject(read.fault, read.id);
      return;
    }
    try {
      this.onmessage?.(read.message);
    } catch (/** @type {any} */ error) {
      this.onerror?.(error);
    }
  }

  /**
   * @param {import('./jsonrpc.mjs').FaultKind} kind
   * @param {import('./jsonrpc.mjs').MessageId} id
   */
  reject(kind, id) {
    this.malformed.note(kind);
    this.send(errorResponse(kind, id)).catch(() => {});
  }

  /**
   * @param {unknown} message
   * @returns {Promise<void>}
   */
  send(message) {
    return new Promise((resolve) => {
      if (this.closed || this.output.destroyed) {
        resolve();
        return;
      }
      if (writeLine(this.output, JSON.stringify(message))) resolve();
      else this.output.once('drain', resolve);
    });
  }

  /** @returns {Promise<void>} */
  async close() {
    if (this.closed) return;
    this.closed = true;
    this.input.off('data', this.ondata);
    this.input.off('end', this.onend);
    this.input.off('error', this.oninputerror);
    this.onclose?.();
  }
}

const BLANK = /^[ \t\r]*$/;
const NON_ASCII = /[^\x00-\x7f]/;

// Text of a line: ASCII is copied as it is (much faster than UTF-8 decoding
// for large messages); anything else is decoded as UTF-8.
/**
 * @param {Buffer} line
 * @returns {string}
 */
function decodeLine(line) {
  return isAscii(line) ? line.toString('latin1') : line.toString('utf8');
}

// Writes one message line; ASCII text as it is, for the same reason, and
// without first joining the line feed to a large text.
/**
 * @param {import('node:stream').Writable} output
 * @param {string} text
 * @returns {boolean} false when the stream asks to wait for 'drain'
 */
function writeLine(output, text) {
  output.write(text, NON_ASCII.test(text) ? 'utf8' : 'latin1');
  return output.write('\n');
}

/**
 * The SDK's stdio client transport (the connection to a STDIO upstream) with
 * the sidecar's reading and writing: the SDK's read buffer joins every chunk
 * to all before it, so a large result cost time quadratic in its size, and it
 * ends at 10 MiB. The SDK version is pinned exactly; this relies on its
 * members `_readBuffer` and `_process`.
 */
export class UpstreamStdioTransport extends StdioClientTransport {
  /** @param {import('@modelcontextprotocol/sdk/client/stdio.js').StdioServerParameters} server */
  constructor(server) {
    super(server);
    // The SDK's private members (see above), reached past their declared privacy.
    /** @type {any} */ (this)._readBuffer = new UpstreamReadBuffer();
  }

  /**
   * @param {import('@modelcontextprotocol/sdk/types.js').JSONRPCMessage} message
   * @returns {Promise<void>}
   */
  send(message) {
    return new Promise((resolve, reject) => {
      /** @type {import('node:stream').Writable | undefined} */
      const stdin = /** @type {any} */ (this)._process?.stdin;
      if (!stdin) {
        reject(new Error('Not connected'));
        return;
      }
      if (writeLine(stdin, JSON.stringify(message))) resolve();
      else stdin.once('drain', resolve);
    });
  }
}

/**
 * A read buffer with the SDK's interface (append, readMessage, clear) on the
 * line reader. A message over the size limit or nested deeper than
 * MAX_NESTING is skipped; when it is a response whose id could be read, an
 * error response with that id takes its place, so the call it answers ends at
 * once with that error. Any other such message is reported as an error.
 */
export class UpstreamReadBuffer {
  /** @param {number} [maxMessageBytes] */
  constructor(maxMessageBytes = MAX_MESSAGE_BYTES) {
    this.maxMessageBytes = maxMessageBytes;
    this.reader = new LineReader(maxMessageBytes);
    /** @type {LineItem[]} */
    this.items = [];
  }

  /** @param {Buffer} chunk */
  append(chunk) {
    for (const item of this.reader.push(chunk)) this.items.push(item);
  }

  /**
   * The next message, or null; throws for a line that is no message.
   * @returns {import('@modelcontextprotocol/sdk/types.js').JSONRPCMessage | null}
   */
  readMessage() {
    for (;;) {
      const item = this.items.shift();
      if (item === undefined) return null;
      if (item.oversize) {
        return skipped(item.request ? null : item.id, `an upstream message over ${this.maxMessageBytes} bytes was skipped`);
      }
      const text = decodeLine(item.line);
      if (BLANK.test(text)) continue;
      let value;
      try {
        value = parseJsonKeepingNumbers(text, { maxDepth: MAX_NESTING, keep: false });
      } catch (error) {
        if (!(error instanceof JsonNestingError)) throw error;
        const scanner = new IdScanner().push(item.line);
        const id = scanner.id();
        return skipped(scanner.hasMethod ? null : id, `an upstream message nested deeper than ${MAX_NESTING} levels was skipped`);
      }
      return JSONRPCMessageSchema.parse(value);
    }
  }

  clear() {
    this.reader = new LineReader(this.maxMessageBytes);
    this.items = [];
  }
}

/**
 * The error response standing for a skipped response; throws when the
 * skipped message was not a response with a readable id.
 * @param {string | number | null} id
 * @param {string} message
 * @returns {import('@modelcontextprotocol/sdk/types.js').JSONRPCMessage}
 */
function skipped(id, message) {
  if (id === null) throw new Error(message);
  return { jsonrpc: '2.0', id, error: { code: INVALID_REQUEST, message } };
}

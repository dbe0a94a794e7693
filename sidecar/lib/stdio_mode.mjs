// @ts-check
// Stdio mode: the first line of standard input is one runtime control frame;
// the AI client's MCP stream follows it unchanged. The first line is cut from
// the raw bytes, so nothing after it is lost or re-decoded.
import { createMcpServer } from './mcp_server.mjs';
import { LineStdioTransport } from './stdio-transport.mjs';

/**
 * Resolves with { first: Buffer, rest: Buffer }, or null when the input ends first.
 * @param {import('node:stream').Readable} input
 * @returns {Promise<{ first: Buffer, rest: Buffer } | null>}
 */
export function readFirstLine(input) {
  return new Promise((resolve, reject) => {
    /** @type {Buffer[]} */
    const chunks = [];
    const onData = (/** @type {Buffer} */ chunk) => {
      chunks.push(chunk);
      const newline = chunk.indexOf(10);
      if (newline === -1) return;
      cleanup();
      input.pause();
      const all = Buffer.concat(chunks);
      const at = all.indexOf(10);
      let first = all.subarray(0, at);
      if (first.length > 0 && first[first.length - 1] === 13) first = first.subarray(0, first.length - 1);
      resolve({ first, rest: all.subarray(at + 1) });
    };
    const onEnd = () => {
      cleanup();
      resolve(null);
    };
    const onError = (/** @type {Error} */ error) => {
      cleanup();
      reject(error);
    };
    function cleanup() {
      input.off('data', onData);
      input.off('end', onEnd);
      input.off('error', onError);
    }
    input.on('data', onData);
    input.once('end', onEnd);
    input.once('error', onError);
  });
}

/**
 * Serves MCP on `input` (after `rest`) and `output`; resolves when the input ends.
 * @param {object} options
 * @param {import('./router.mjs').ToolRouter} options.router
 * @param {import('node:stream').Readable} options.input
 * @param {import('node:stream').Writable} options.output
 * @param {Buffer} [options.rest] bytes already read after the first line
 * @returns {Promise<void>}
 */
export async function serveStdio({ router, input, output, rest }) {
  const ended = new Promise((resolve) => {
    input.once('end', resolve);
    input.once('error', resolve);
  });
  const server = createMcpServer(router);
  await server.connect(new LineStdioTransport(input, output, { rest, diagnostics: router.diagnostics }));
  await ended;
  await server.close().catch(() => {});
}

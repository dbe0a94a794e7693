// @ts-check
// MCP over Streamable HTTP on the loopback address, path /mcp, one session per
// client. The endpoint serves every local user and is reachable from browsers,
// so requests whose Host is not the loopback address (or localhost) with our
// port, and requests that carry an Origin header, are refused with 403; a
// request with more than one Host header is refused with 400.
//
// At most MAX_SESSIONS sessions are kept. A new session beyond that takes the
// place of the session idle longest, and only of one idle (no request open
// and none for SESSION_IDLE_MS); when no session is idle so long, the new one
// is refused with 503. Another local client's live session is never dropped.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

import { createMcpServer } from './mcp_server.mjs';
import { errorResponse, MalformedLog, readMessageText } from './jsonrpc.mjs';

export const READINESS_PREFIX = 'Desktop v2 MCP HTTP proxy listening on ';
const MAX_BODY_BYTES = 4 * 1024 * 1024;
const MAX_SESSIONS = 256;
export const SESSION_IDLE_MS = 10 * 60 * 1000;
// How much longer than the keep-alive time a quiet kept-alive connection is
// kept open (see the server's 'timeout' listener): longer than any client's
// process is held on a busy machine.
export const QUIET_LINGER_MS = 60 * 1000;

/**
 * A client's session: open counts its requests in progress; lastUsed is on the `now` clock.
 * @typedef {{ transport: StreamableHTTPServerTransport, server: import('@modelcontextprotocol/sdk/server/index.js').Server, open: number, lastUsed: number }} Session
 */

/**
 * The number of Host headers a request carries (Node keeps only the first in `headers`).
 * @param {string[]} rawHeaders
 * @returns {number}
 */
export function hostHeaderCount(rawHeaders) {
  let count = 0;
  for (let k = 0; k < rawHeaders.length; k += 2) if (rawHeaders[k].toLowerCase() === 'host') count++;
  return count;
}

/**
 * Whether a request may be served: loopback Host with our port, no Origin.
 * @param {import('node:http').IncomingHttpHeaders} headers
 * @param {number} port
 * @returns {boolean}
 */
export function requestAllowed(headers, port) {
  const host = String(headers.host ?? '').toLowerCase();
  if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return false;
  return headers.origin === undefined;
}

/**
 * Starts listening; resolves once the socket is bound, after writing the
 * readiness line. Returns { port, close() }.
 * @param {object} options
 * @param {import('./router.mjs').ToolRouter} options.router
 * @param {import('./diagnostics.mjs').Diagnostics} options.diagnostics
 * @param {string} [options.host]
 * @param {number} options.port 0 for any free port
 * @param {number} [options.sessionIdleMs]
 * @param {number} [options.quietLingerMs] how much longer than the keep-alive
 *   time a quiet kept-alive connection stays open
 * @param {() => number} [options.now] milliseconds on a monotonic clock
 * @returns {Promise<{ port: number, close(): Promise<void> }>}
 */
export async function startHttpSidecar({
  router,
  diagnostics,
  host = '127.0.0.1',
  port,
  sessionIdleMs = SESSION_IDLE_MS,
  quietLingerMs = QUIET_LINGER_MS,
  now = () => performance.now(),
}) {
  /** @type {Map<string, Session>} */
  const sessions = new Map(); // session id -> { transport, server, open (requests), lastUsed }
  let starting = 0; // sessions being initialised, not yet in the map
  let refusing = false; // whether the last new session was refused (logged once per run of refusals)
  let boundPort = port;
  const malformed = new MalformedLog(diagnostics, 'MCP HTTP');

  const httpServer = createServer((req, res) => {
    handle(req, res).catch((error) => {
      diagnostics.warn(`MCP HTTP request failed: ${error?.message ?? error}`);
      if (!res.headersSent) sendError(res, 500, -32603, 'Internal error');
      else res.end();
    });
  });
  // A kept-alive connection is closed once it has been quiet for a while
  // (Node would close it itself at the keep-alive time; with this listener the
  // closing is ours). Two things make the keep-alive time too short a verdict:
  //  - the timer counts time our event loop spent held (judging a large result
  //    takes seconds) and, once the loop is free, runs before the loop reads
  //    what came in meanwhile: so the verdict waits for the loop's next
  //    reading, and a connection read from meanwhile stays open;
  //  - a client drops a connection a little before the keep-alive time we
  //    announce, by a timer of its own: when its process is held (a busy
  //    machine), it reuses the connection as soon as it runs again, before it
  //    has read that we closed it, and its request fails. So a connection
  //    quiet for the keep-alive time is given QUIET_LINGER_MS more, and
  //    closed only if still nothing came in.
  /** @type {WeakMap<import('node:net').Socket, number>} */
  const lingering = new WeakMap(); // socket -> bytes read when its lingering began
  httpServer.on('timeout', (/** @type {import('node:net').Socket} */ socket) => {
    const read = socket.bytesRead;
    setImmediate(() => {
      if (socket.bytesRead !== read) return;
      if (lingering.get(socket) === read) {
        socket.destroy();
        return;
      }
      lingering.set(socket, read);
      socket.setTimeout(quietLingerMs);
    });
  });

  /**
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   */
  async function handle(req, res) {
    if (hostHeaderCount(req.rawHeaders) > 1) {
      sendError(res, 400, -32000, 'Bad Request: more than one Host header');
      return;
    }
    if (!requestAllowed(req.headers, boundPort)) {
      sendError(res, 403, -32000, 'Forbidden');
      return;
    }
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    if (path !== '/mcp') {
      sendError(res, 404, -32000, 'Not found');
      return;
    }
    const sessionId = req.headers['mcp-session-id'];
    if (typeof sessionId === 'string') {
      const session = sessions.get(sessionId);
      if (!session) {
        sendError(res, 404, -32001, 'Session not found');
        return;
      }
      session.open++;
      session.lastUsed = now();
      res.once('close', () => {
        session.open--;
        session.lastUsed = now();
      });
      const body = req.method === 'POST' ? await readJson(req, res, malformed) : undefined;
      if (body === READ_FAILED) return;
      await session.transport.handleRequest(req, res, body);
      return;
    }
    if (req.method !== 'POST') {
      sendError(res, 400, -32000, 'Bad Request: No valid session ID provided');
      return;
    }
    const body = await readJson(req, res, malformed);
    if (body === READ_FAILED) return;
    if (!isInitializeRequest(body)) {
      sendError(res, 400, -32000, 'Bad Request: No valid session ID provided');
      return;
    }
    if (sessions.size + starting >= MAX_SESSIONS) {
      // The session idle longest may have a request in already, not yet read:
      // one its client wrote while the loop was held (a large result being
      // judged). The loop reads those on open connections within one turn, and
      // those on connections opened meanwhile within two.
      await loopTurn();
      await loopTurn();
    }
    if (sessions.size + starting >= MAX_SESSIONS && !evictIdleSession()) {
      if (!refusing) diagnostics.warn(`MCP HTTP: a new session was refused: ${MAX_SESSIONS} sessions are open and none is idle`);
      refusing = true;
      sendError(res, 503, -32000, 'Service Unavailable: too many open sessions', /** @type {any} */ (body).id ?? null);
      return;
    }
    refusing = false;
    starting++;
    let counted = true;
    const uncount = () => {
      if (counted) starting--;
      counted = false;
    };
    try {
      const server = createMcpServer(router);
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          uncount();
          sessions.set(id, { transport, server, open: 1, lastUsed: now() });
          res.once('close', () => {
            const session = sessions.get(id);
            if (session) {
              session.open--;
              session.lastUsed = now();
            }
          });
        },
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
    } finally {
      uncount();
    }
  }

  // Closes the session idle longest, if one has been idle for sessionIdleMs.
  function evictIdleSession() {
    const limit = now() - sessionIdleMs;
    /** @type {[string, Session] | null} */
    let chosen = null;
    for (const [id, session] of sessions) {
      if (session.open === 0 && session.lastUsed <= limit && (chosen === null || session.lastUsed < chosen[1].lastUsed)) {
        chosen = [id, session];
      }
    }
    if (chosen === null) return false;
    sessions.delete(chosen[0]);
    chosen[1].server.close().catch(() => {});
    return true;
  }

  await /** @type {Promise<void>} */ (
    new Promise((resolve, reject) => {
      httpServer.once('error', reject);
      httpServer.listen(port, host, () => {
        httpServer.off('error', reject);
        resolve();
      });
    })
  );
  boundPort = /** @type {import('node:net').AddressInfo} */ (httpServer.address()).port;
  diagnostics.ready(`${READINESS_PREFIX}${host}:${boundPort}`);

  return {
    port: boundPort,
    async close() {
      const open = [...sessions.values()];
      sessions.clear();
      await Promise.allSettled(open.map((s) => s.server.close()));
      httpServer.closeAllConnections?.();
      await /** @type {Promise<void>} */ (new Promise((resolve) => httpServer.close(() => resolve())));
    },
  };
}

const READ_FAILED = Symbol('read failed');

/** Resolves once the event loop has read what came in and run what it read. */
function loopTurn() {
  return new Promise((resolve) => setImmediate(resolve));
}

/**
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 * @param {MalformedLog} malformed
 * @returns {Promise<unknown>} the message, or READ_FAILED once the answer is sent
 */
async function readJson(req, res, malformed) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) {
      sendError(res, 413, -32000, 'Request body too large');
      return READ_FAILED;
    }
    chunks.push(chunk);
  }
  const read = readMessageText(Buffer.concat(chunks).toString('utf8'), { batch: true });
  if (read.fault) {
    malformed.note(read.fault);
    const { error } = errorResponse(read.fault, read.id);
    sendError(res, 400, error.code, error.message, read.id);
    return READ_FAILED;
  }
  return read.message;
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {number} status
 * @param {number} code
 * @param {string} message
 * @param {unknown} [id]
 */
function sendError(res, status, code, message, id = null) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id }));
}

// MCP over Streamable HTTP on the loopback address, path /mcp, one session per
// client. The endpoint serves every local user and is reachable from browsers,
// so requests whose Host is not the loopback address (or localhost) with our
// port, and requests that carry an Origin header, are refused with 403.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

import { createGatewayServer } from './gateway_server.mjs';
import { errorResponse, MalformedLog, readMessageText } from './jsonrpc.mjs';

export const READINESS_PREFIX = 'Desktop v2 MCP HTTP proxy listening on ';
const MAX_BODY_BYTES = 4 * 1024 * 1024;
const MAX_SESSIONS = 256;

/** Whether a request may be served: loopback Host with our port, no Origin. */
export function requestAllowed(headers, port) {
  const host = String(headers.host ?? '').toLowerCase();
  if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return false;
  return headers.origin === undefined;
}

/**
 * Starts listening; resolves once the socket is bound, after writing the
 * readiness line. Returns { port, close() }.
 */
export async function startHttpGateway({ router, diagnostics, host = '127.0.0.1', port }) {
  const sessions = new Map(); // session id -> { transport, server }
  let boundPort = port;
  const malformed = new MalformedLog(diagnostics, 'MCP HTTP');

  const httpServer = createServer((req, res) => {
    handle(req, res).catch((error) => {
      diagnostics.warn(`MCP HTTP request failed: ${error?.message ?? error}`);
      if (!res.headersSent) sendError(res, 500, -32603, 'Internal error');
      else res.end();
    });
  });

  async function handle(req, res) {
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
    const server = createGatewayServer(router);
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => {
        sessions.set(id, { transport, server });
        if (sessions.size > MAX_SESSIONS) {
          const [oldest] = sessions.keys();
          const dropped = sessions.get(oldest);
          sessions.delete(oldest);
          dropped.server.close().catch(() => {});
        }
      },
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  }

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, host, () => {
      httpServer.off('error', reject);
      resolve();
    });
  });
  boundPort = httpServer.address().port;
  diagnostics.info(`${READINESS_PREFIX}${host}:${boundPort}`);

  return {
    port: boundPort,
    async close() {
      const open = [...sessions.values()];
      sessions.clear();
      await Promise.allSettled(open.map((s) => s.server.close()));
      httpServer.closeAllConnections?.();
      await new Promise((resolve) => httpServer.close(() => resolve()));
    },
  };
}

const READ_FAILED = Symbol('read failed');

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

function sendError(res, status, code, message, id = null) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id }));
}

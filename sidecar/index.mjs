// @ts-check
// The local sidecar of the desktop application.
//
// HTTP mode (HALVIX_MCP_HTTP_SERVER=1, port HALVIX_MCP_HTTP_PORT): standard input
// carries runtime control frames, one JSON line each; the sidecar serves MCP over
// Streamable HTTP on 127.0.0.1:<port>/mcp once the first projection is in force.
// Stdio mode (HALVIX_MCP_RUNTIME_CONTROL_STDIN=1): the first line of standard
// input is one frame, the AI client's MCP stream follows on the same input.
// Both modes end when standard input ends. Standard error carries the marker
// lines and diagnostics (a connection's with its secrets replaced, the
// gateway's own with every connection's); in HTTP mode its first line is the
// marker "@@HALVIX_STARTED@@". In stdio mode the only markers are the audit
// events: the launcher echoes every other line to the AI client, and reads no
// answer to its frame.
import { applyFrameLine, thrownName } from './lib/control.mjs';
import { Diagnostics, routeConsole } from './lib/diagnostics.mjs';
import { LineSplitter, STARTED_MARKER } from './lib/frames.mjs';
import { startHttpSidecar } from './lib/http_mode.mjs';
import { ToolRouter } from './lib/router.mjs';
import { readFirstLine, serveStdio } from './lib/stdio_mode.mjs';

const DEFAULT_PORT = 33420;

const diagnostics = new Diagnostics(process.stderr);
routeConsole(diagnostics);
process.on('uncaughtException', (error) => {
  diagnostics.error(`MCP sidecar failed: ${error?.message ?? error}`);
  process.exit(1);
});
process.on('unhandledRejection', (/** @type {any} */ error) => {
  diagnostics.warn(`MCP sidecar: unhandled rejection: ${error?.message ?? error}`);
});

const timeoutMs = positiveInteger(process.env.HALVIX_MCP_UPSTREAM_TIMEOUT_MS) ?? 10_000;
const router = new ToolRouter(diagnostics, { timeoutMs, listWaitMs: Math.min(timeoutMs, 5_000) });
// How long an HTTP session must have been idle before a new one may take its place.
const sessionIdleMs = positiveInteger(process.env.HALVIX_MCP_HTTP_SESSION_IDLE_MS);
// How much longer than the keep-alive time a quiet kept-alive connection stays open.
const quietLingerMs = positiveInteger(process.env.HALVIX_MCP_HTTP_QUIET_LINGER_MS);

/**
 * @param {string | undefined} text
 * @returns {number | undefined}
 */
function positiveInteger(text) {
  return text !== undefined && /^[1-9][0-9]{0,8}$/.test(text) ? Number(text) : undefined;
}

/**
 * @param {number} code the exit status
 * @param {{ close(): Promise<void> } | null} sidecar
 */
async function shutdown(code, sidecar) {
  await sidecar?.close().catch(() => {});
  await router.close().catch(() => {});
  process.exit(code);
}

async function runHttpMode() {
  // The application counts the wait for its first answer from this line on, so
  // the runtime's own start does not count against it.
  diagnostics.marker(STARTED_MARKER);
  const portText = process.env.HALVIX_MCP_HTTP_PORT ?? String(DEFAULT_PORT);
  if (!/^[0-9]{1,5}$/.test(portText) || Number(portText) > 65535) {
    diagnostics.error('HALVIX_MCP_HTTP_PORT is not a port number');
    process.exit(2);
  }
  /** @type {{ close(): Promise<void> } | null} */
  let sidecar = null;
  /** @type {Promise<void>} */
  let queue = Promise.resolve();
  const splitter = new LineSplitter();
  const handleLine = async (/** @type {Buffer} */ line) => {
    const { applied } = applyFrameLine(line, { router, diagnostics });
    if (applied && sidecar === null) {
      try {
        sidecar = await startHttpSidecar({ router, diagnostics, port: Number(portText), sessionIdleMs, quietLingerMs });
      } catch (/** @type {any} */ error) {
        diagnostics.error(`HTTP sidecar could not listen on 127.0.0.1:${portText}: ${error?.message ?? error}`);
        await shutdown(1, null);
      }
    }
  };
  // The frames are handled one at a time, in order, and the end of the input
  // after them. A step that fails is logged (by the class of what it threw
  // only: a frame's values are secrets) and the next is taken as ever.
  const then = (/** @type {() => Promise<void>} */ step) => {
    queue = queue.then(step).catch((/** @type {unknown} */ error) => {
      diagnostics.error(`runtime control frame not handled (${thrownName(error)})`);
    });
  };
  process.stdin.on('data', (chunk) => {
    for (const line of splitter.push(chunk)) then(() => handleLine(line));
  });
  const end = () => then(() => shutdown(0, sidecar));
  process.stdin.once('end', end);
  process.stdin.once('error', end);
}

async function runStdioMode() {
  const firstLine = await readFirstLine(process.stdin).catch(() => null);
  if (firstLine === null) {
    diagnostics.error('standard input ended before the runtime control frame');
    await shutdown(1, null);
    return;
  }
  // No answer: the launcher reads none, and would pass it on to the AI client.
  const { applied } = applyFrameLine(firstLine.first, { router, diagnostics, answer: false });
  if (!applied) {
    diagnostics.error('MCP sidecar cannot serve without a runtime projection');
    await shutdown(1, null);
    return;
  }
  await serveStdio({ router, input: process.stdin, output: process.stdout, rest: firstLine.rest });
  await shutdown(0, null);
}

if (process.env.HALVIX_MCP_HTTP_SERVER === '1') {
  await runHttpMode();
} else if (process.env.HALVIX_MCP_RUNTIME_CONTROL_STDIN === '1') {
  await runStdioMode();
} else {
  diagnostics.error('MCP sidecar: set HALVIX_MCP_HTTP_SERVER=1 or HALVIX_MCP_RUNTIME_CONTROL_STDIN=1');
  process.exit(2);
}

// A runtime control frame that fails while it is applied is answered as
// failed and logged by its generation, never by a value of it; the sidecar
// goes on with the frames after it, and ends when its input ends, as ever.
// The real sidecar in HTTP mode, whose router throws on one projection (see
// fixtures/throwing_router.mjs), a real Python upstream and a real SDK client.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { THROWS } from './fixtures/throwing_router.mjs';
import { RUNTIME_MARKER } from '../lib/frames.mjs';
import {
  emptyProjection,
  frame,
  HANG_MS,
  HTTP_READY,
  pythonConfig,
  spawnSidecar,
  standInFlags,
  toolsListing,
} from './support.mjs';

// A setting and a credential of the projection that fails: the router's
// message quotes both, and neither may be written.
const SETTING = 'region-eu-west-7c2f';
const TOKEN = 'tk-4f9a1c7e2b8d6053';
const THROWING = { ...emptyProjection(), configs: [{ ...pythonConfig(THROWS, { REGION: SETTING }), sensitiveValues: [TOKEN] }] };
// The projection that follows it: the tools of its upstream are listed once it is in force.
const KEPT = { ...emptyProjection(), configs: [pythonConfig('kept')] };

// Frames [generation, projection] sent in one write, the one that fails in
// their midst; what each is answered.
const CASES = [
  {
    name: 'the first frame fails: the next one starts the gateway',
    frames: [['1', THROWING], ['2', KEPT]],
    answers: ['failed:1', 'applied:2'],
  },
  {
    name: 'a frame fails while the gateway serves: the next one is in force',
    frames: [['1', emptyProjection()], ['9007199254740993', THROWING], ['18446744073709551615', KEPT]],
    answers: ['applied:1', 'failed:9007199254740993', 'applied:18446744073709551615'],
  },
];

for (const { name, frames, answers } of CASES) {
  test(name, { timeout: 4 * HANG_MS }, async () => {
    const sidecar = spawnSidecar(
      { HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS) },
      undefined,
      standInFlags('router'),
    );
    const ended = sidecar.exited.then(({ code, signal }) => {
      throw new Error(`the sidecar exited (${code ?? signal}); its last lines: ${JSON.stringify(sidecar.lines.slice(-10))}`);
    });
    ended.catch(() => {});
    const client = new Client({ name: 'frame-chain', version: '1.0' });
    try {
      sidecar.child.stdin.write(frames.map(([generation, runtime]) => `${frame(generation, runtime)}\n`).join(''));
      // The last frame's answer, or a sign that the frames after the failed one are not read.
      const last = frames[frames.length - 1][0];
      const seen = await Promise.race([
        sidecar.waitForLine((line) => line.endsWith(`:${last}`) || /unhandled rejection|not handled/.test(line)),
        ended,
      ]);
      assert.ok(seen.startsWith(RUNTIME_MARKER), `${seen}; lines: ${JSON.stringify(sidecar.lines)}`);
      const answered = sidecar.lines.filter((line) => line.startsWith(RUNTIME_MARKER)).map((line) => line.slice(RUNTIME_MARKER.length));
      assert.deepEqual(answered, answers);
      const failed = frames.find(([, runtime]) => runtime === THROWING)[0];
      assert.deepEqual(
        sidecar.lines.filter((line) => line.startsWith('[ERROR]')),
        [`[ERROR] runtime projection ${failed} could not be applied (TypeError)`],
      );

      // The frame after the failed one is in force: its upstream's tools are listed.
      const ready = await Promise.race([sidecar.waitForLine((line) => line.startsWith(HTTP_READY)), ended]);
      const url = new URL(`http://127.0.0.1:${Number(ready.slice(HTTP_READY.length))}/mcp`);
      await Promise.race([client.connect(new StreamableHTTPClientTransport(url), { timeout: HANG_MS }), ended]);
      const tools = await Promise.race([toolsListing(client, 'kept__echo'), ended]);
      assert.ok(!tools.some((tool) => tool.name.startsWith(`${THROWS}__`)), JSON.stringify(tools.map((tool) => tool.name)));
      await client.close();

      // The end of the input ends the sidecar, as ever.
      sidecar.child.stdin.end();
      assert.deepEqual(await sidecar.exited, { code: 0, signal: null });
      assert.deepEqual(sidecar.lines.filter((line) => [SETTING, TOKEN, 'cannot open'].some((text) => line.includes(text))), []);
    } finally {
      await client.close().catch(() => {});
      sidecar.child.kill('SIGKILL');
    }
  });
}

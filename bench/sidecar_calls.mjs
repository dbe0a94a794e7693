// Tool calls per second through the real sidecar (HTTP mode, one MCP
// client, calls one after another) to one fake upstream, with the PII
// policies off and with masking on in both directions, for results of a few
// sizes; and the masking cost per KiB of result that the difference gives.
// Both runs use the same child, upstream and client, side by side.
//
//   node bench/sidecar_calls.mjs [seconds per run, default 2]

import { Client } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StreamableHTTPClientTransport } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js';
import { startDataUpstream } from '../sidecar/test/fixtures/data_upstream.mjs';
import { frame, spawnSidecar } from '../sidecar/test/support.mjs';

const seconds = Number(process.argv[2] ?? 2);
const READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';

const upstream = await startDataUpstream();
const config = (name) => ({ name, transportType: 'STREAMABLE_HTTP', url: upstream.url, authType: 'NONE', headers: {}, sensitiveValues: [] });
const projection = {
  configs: [config('plain'), config('masked')],
  tools: [],
  toolEmbeddings: {},
  dynamicSearch: false,
  policies: {
    plain: { request: 'off', response: 'off', toon: false },
    masked: { request: 'mask', response: 'mask', toon: false },
  },
};
const sidecar = spawnSidecar({ HALVIX_MCP_HTTP_SERVER: '1', HALVIX_MCP_HTTP_PORT: '0' });
sidecar.send(frame(1, projection));
const ready = await sidecar.waitForLine((l) => l.startsWith(READY));
const client = new Client({ name: 'bench', version: '1' });
await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${Number(ready.slice(READY.length))}/mcp`)));

async function callsPerSecond(tool, kib) {
  const args = { kib, note: 'requested by alice@example.com' };
  for (let k = 0; k < 20; k++) await client.callTool({ name: tool, arguments: args });
  let calls = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    await client.callTool({ name: tool, arguments: args });
    calls++;
  }
  return calls / (Number(process.hrtime.bigint() - start) / 1e9);
}

console.log('result | policies off (calls/s) | masking on (calls/s) | on/off | masking cost per KiB of result');
try {
  for (const kib of [1, 16, 128]) {
    const off = await callsPerSecond('plain__rows', kib);
    const on = await callsPerSecond('masked__rows', kib);
    const perKiB = ((1 / on - 1 / off) / kib) * 1e6;
    console.log(
      `${String(kib).padStart(3)} KiB | ${off.toFixed(0).padStart(22)} | ${on.toFixed(0).padStart(20)} | ${(on / off).toFixed(3)} | ${perKiB.toFixed(1)} µs`,
    );
  }
} finally {
  await client.close();
  sidecar.child.kill('SIGKILL');
  await upstream.close();
}

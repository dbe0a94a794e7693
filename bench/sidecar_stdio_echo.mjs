// One large message through the sidecar in stdio mode: a 9 MB echo call
// of an MCP client through the sidecar to a STDIO upstream, beside the same
// call made directly to that upstream, in the same run with the same client
// transport. Printed: the median time of each and the ratio (goal: the sidecar
// at most 1.3 times the direct call).
//
//   node bench/sidecar_stdio_echo.mjs [rounds, default 5] [megabytes, default 9]

import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { Client } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, spawnSidecar } from '../sidecar/test/support.mjs';

const rounds = Number(process.argv[2] ?? 5);
const megabytes = Number(process.argv[3] ?? 9);
const UPSTREAM = join(FIXTURES_DIR, 'stdio_upstream.mjs');
const text = 'x'.repeat(megabytes * 1000 * 1000);

async function connectDirect() {
  const child = spawn(process.execPath, [UPSTREAM], { stdio: ['pipe', 'pipe', 'ignore'] });
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new FramedStdioTransport(child, null));
  return { client, tool: 'echo', stop: () => child.kill('SIGKILL') };
}

async function connectSidecar() {
  const runtime = {
    ...emptyProjection(),
    configs: [{ name: 'files', transportType: 'STDIO', command: process.execPath, args: [UPSTREAM], env: {}, sensitiveValues: [] }],
  };
  const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1' });
  const client = new Client({ name: 'bench', version: '1' });
  await client.connect(new FramedStdioTransport(sidecar.child, frame(0, runtime)));
  return { client, tool: 'files__echo', stop: () => sidecar.child.kill('SIGKILL') };
}

async function timeOne({ client, tool }) {
  const started = process.hrtime.bigint();
  const result = await client.callTool({ name: tool, arguments: { text } }, undefined, { timeout: 600_000 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (result.isError || result.content[0].text.length !== text.length + 'stdio:'.length) {
    throw new Error(`${tool}: the echo came back wrong`);
  }
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const direct = await connectDirect();
const sidecar = await connectSidecar();
try {
  // Warm up both (the sidecar connects to its upstream on the first call).
  await timeOne(direct);
  await timeOne(sidecar);
  const times = { direct: [], sidecar: [] };
  for (let k = 0; k < rounds; k++) {
    times.direct.push(await timeOne(direct));
    times.sidecar.push(await timeOne(sidecar));
  }
  const d = median(times.direct);
  const g = median(times.sidecar);
  console.log(`${megabytes} MB echo over stdio | direct to the upstream (ms) | through the sidecar (ms) | sidecar/direct`);
  console.log(`${' '.repeat(27)}| ${d.toFixed(0).padStart(27)} | ${g.toFixed(0).padStart(24)} | ${(g / d).toFixed(2)} (goal <= 1.3)`);
} finally {
  direct.stop();
  sidecar.stop();
}

// One large message through the sidecar in stdio mode: a 9 MB echo call
// of an MCP client through the sidecar to a STDIO upstream, beside the same
// call made directly to that upstream, in the same run with the same client
// transport, and beside a bare forwarder that only reads and rewrites each
// message (bench/baseline/json_forwarder.mjs: the floor of any gateway that
// does). Printed: the median time of each and the ratios (goal: the sidecar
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

async function connectForwarder() {
  const forwarder = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, 'baseline', 'json_forwarder.mjs');
  const child = spawn(process.execPath, [forwarder, UPSTREAM], { stdio: ['pipe', 'pipe', 'ignore'] });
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
const forwarder = await connectForwarder();
const sidecar = await connectSidecar();
try {
  // Warm up each (the sidecar connects to its upstream on the first call).
  for (const c of [direct, forwarder, sidecar]) await timeOne(c);
  const times = { direct: [], forwarder: [], sidecar: [] };
  for (let k = 0; k < rounds; k++) {
    times.direct.push(await timeOne(direct));
    times.forwarder.push(await timeOne(forwarder));
    times.sidecar.push(await timeOne(sidecar));
  }
  const d = median(times.direct);
  const f = median(times.forwarder);
  const g = median(times.sidecar);
  console.log(`${megabytes} MB echo over stdio | direct (ms) | bare forwarder (ms) | sidecar (ms) | forwarder/direct | sidecar/direct`);
  console.log(
    `${' '.repeat(21)}| ${d.toFixed(0).padStart(11)} | ${f.toFixed(0).padStart(19)} | ${g.toFixed(0).padStart(12)} | ${(f / d).toFixed(2).padStart(16)} | ${(g / d).toFixed(2)} (goal <= 1.3)`,
  );
} finally {
  direct.stop();
  forwarder.stop();
  sidecar.stop();
}

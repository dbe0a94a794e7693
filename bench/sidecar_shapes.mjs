// Messages of every shape through the sidecar in stdio mode, beside the floor
// of any gateway that reads and rewrites a message: a bare forwarder that
// reads each line with JSON.parse and writes it with JSON.stringify
// (bench/baseline/json_forwarder.mjs), and the direct call to the upstream,
// all in the same run with the same client. One call carries the shape as its
// arguments and the STDIO upstream sends them back as its result, so every
// message is read and written both ways. Shapes: many short strings, many
// numbers, numbers written "1.0" (as Python's json writes a float; the client
// writes them so, and they do not read back as written), short strings with
// one "1.0" among them, deep nesting (chains 900 levels deep), long strings,
// escapes everywhere; at 1 and 16 MiB. Printed: the median time of each and the ratio
// of the sidecar to the forwarder (goal: at most 1.5).
//
//   node bench/sidecar_shapes.mjs [rounds, default 3] [sizes in MiB, default 1,16] [shapes, default all]

import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { Client } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { writtenJson } from '../sidecar/test/fixtures/upstreams.mjs';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, spawnSidecar } from '../sidecar/test/support.mjs';

const rounds = Number(process.argv[2] ?? 3);
const sizes = (process.argv[3] ?? '1,16').split(',').map(Number);
const only = process.argv[4]?.split(',');
const UPSTREAM = join(FIXTURES_DIR, 'stdio_upstream.mjs');
const FORWARDER = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, 'baseline', 'json_forwarder.mjs');

// Members of about `bytes` bytes of JSON text, made by `make(k)` of `each` bytes.
function filled(bytes, each, make) {
  const out = [];
  for (let k = 0; k * each < bytes; k++) out.push(make(k));
  return out;
}

function chain(depth) {
  let value = 'leaf';
  for (let k = 0; k < depth; k++) value = [value];
  return value;
}

// Written as the bare number 1.0 in the request's text (see ClientTransport).
const WRITTEN_ONE = '<<1.0>>';

const SHAPES = {
  'short strings': (bytes) => filled(bytes, 8, (k) => `w${k % 1000}x`),
  numbers: (bytes) => filled(bytes, 9, (k) => k / 8 + 0.5),
  'numbers 1.0': (bytes) => filled(bytes, 4, () => WRITTEN_ONE),
  'one 1.0': (bytes) => {
    const data = filled(bytes, 8, (k) => `w${k % 1000}x`);
    data[data.length >> 1] = WRITTEN_ONE;
    return data;
  },
  deep: (bytes) => {
    const one = chain(900);
    return filled(bytes, 1807, () => one);
  },
  'long strings': (bytes) => filled(bytes, 256 * 1024 + 3, (k) => String.fromCharCode(97 + (k % 26)).repeat(256 * 1024)),
  escapes: (bytes) => filled(bytes, 27, (k) => `l${k % 10}\n"q"\\\t\u0001/`),
};

// The client writes "<<1.0>>" strings as bare numbers, as a client in
// another language would write its floats.
class ClientTransport extends FramedStdioTransport {
  async send(message) {
    const text = JSON.stringify(message);
    this.write(`${text.includes('"<<') ? writtenJson(text) : text}\n`);
  }
}

async function connect(child, frameLine, tool) {
  const client = new Client({ name: 'bench', version: '1' });
  const transport = new ClientTransport(child, frameLine);
  await client.connect(transport);
  return { client, transport, tool, stop: () => child.kill('SIGKILL') };
}

function connectDirect() {
  return connect(spawn(process.execPath, [UPSTREAM], { stdio: ['pipe', 'pipe', 'ignore'] }), null, 'mirror');
}

function connectForwarder() {
  return connect(spawn(process.execPath, [FORWARDER, UPSTREAM], { stdio: ['pipe', 'pipe', 'ignore'] }), null, 'mirror');
}

function connectSidecar() {
  const runtime = {
    ...emptyProjection(),
    configs: [{ name: 'files', transportType: 'STDIO', command: process.execPath, args: [UPSTREAM], env: {}, sensitiveValues: [] }],
  };
  const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: '600000' });
  return connect(sidecar.child, frame(0, runtime), 'files__mirror');
}

async function timeOne({ client, transport, tool }, data) {
  const started = process.hrtime.bigint();
  const result = await client.callTool({ name: tool, arguments: { data } }, undefined, { timeout: 600_000 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  transport.received.length = 0; // the test transport keeps every message; here nothing need be kept
  if (result.isError || result.structuredContent?.data?.length !== data.length) throw new Error(`${tool}: the mirror came back wrong`);
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const variants = { direct: await connectDirect(), forwarder: await connectForwarder(), sidecar: await connectSidecar() };
let worst = 0;
try {
  for (const v of Object.values(variants)) await timeOne(v, SHAPES['short strings'](1 << 20)); // warm-up
  console.log('shape         | MiB | direct (ms) | forwarder (ms) | sidecar (ms) | forwarder/direct | sidecar/forwarder');
  for (const mib of sizes) {
    for (const [name, make] of Object.entries(SHAPES)) {
      if (only && !only.includes(name)) continue;
      const data = make(mib << 20);
      const times = { direct: [], forwarder: [], sidecar: [] };
      for (let k = 0; k < rounds; k++) {
        for (const [variant, connection] of Object.entries(variants)) times[variant].push(await timeOne(connection, data));
      }
      const [d, f, s] = [median(times.direct), median(times.forwarder), median(times.sidecar)];
      worst = Math.max(worst, s / f);
      console.log(
        `${name.padEnd(13)} | ${String(mib).padStart(3)} | ${d.toFixed(0).padStart(11)} | ${f.toFixed(0).padStart(14)} | ${s.toFixed(0).padStart(12)} | ${(f / d).toFixed(2).padStart(16)} | ${(s / f).toFixed(2)}`,
      );
    }
  }
  console.log(`worst sidecar/forwarder: ${worst.toFixed(2)} (goal <= 1.5)`);
} finally {
  for (const v of Object.values(variants)) v.stop();
}

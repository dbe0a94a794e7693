// Hostile result texts through the sidecar in stdio mode, beside a bare
// forwarder that reads each line with JSON.parse and writes it with
// JSON.stringify (bench/baseline/json_forwarder.mjs), in the same run with
// the same client and the same STDIO upstream. The upstream answers a call
// with a text item holding exactly the text it was given; the sidecar's
// connection masks personal data in results and writes JSON results in the
// compact form (the longest path a result takes). Shapes: a number with a run
// of zeros after the point, long digit, separator and at-sign runs, many
// findings, one name written many times, brackets left open or nested deep,
// many strings, JSON that fails further on; at 40, 80, 320 and 1280 KiB.
// Printed: the median time of each, the ratio of the sidecar to the
// forwarder, and how many times longer each takes for 4 times the text
// (linear: about 4; quadratic: 16; both grow faster where texts pass about
// 128 KiB, which the engine stores otherwise, so the sidecar's growth is
// compared with the forwarder's); then the memory each process took for the
// call, per byte of text, and the ratio. Memory is the peak resident set of
// the process during the call less its resident set before it (Linux: the
// peak is reset through /proc/<pid>/clear_refs before each call and read as
// VmHWM after it; the median of the rounds). It counts what the machine gave
// the process, garbage not yet collected too, alike for both.
//
//   node bench/sidecar_hostile.mjs [rounds, default 3] [sizes in KiB, default 40,80,320,1280] [shapes, default all]

import { spawn } from 'node:child_process';
import { join } from 'node:path';

import { Client } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { HOSTILE } from '../sidecar/test/hostile-texts.mjs';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, resetPeak, spawnSidecar, statusKib } from '../sidecar/test/support.mjs';

const rounds = Number(process.argv[2] ?? 3);
const sizes = (process.argv[3] ?? '40,80,320,1280').split(',').map(Number);
const only = process.argv[4]?.split(',');
const UPSTREAM = join(FIXTURES_DIR, 'stdio_upstream.mjs');
const FORWARDER = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, 'baseline', 'json_forwarder.mjs');

// Shapes of the sidecar's linear-time checks, under short names (the two
// that add to the run they are given are given 8 characters less).
const SHAPES = {
  'zeros 1.0…01': (n) => HOSTILE['zeros after the point, then a digit'](n - 8),
  'digit run': HOSTILE['a digit run'],
  'digits, spaces': HOSTILE['digits parted by spaces'],
  'separator run': (n) => HOSTILE['a separator run between digit groups'](n - 8),
  'at signs': HOSTILE['letters and at signs'],
  'addresses': HOSTILE['many addresses'],
  'cards 1.0': HOSTILE['many cards written 1.0'],
  'one name': HOSTILE['one name written many times'],
  '[ run+card': HOSTILE['opening brackets, then a card'],
  '{ run+card': HOSTILE['opening braces, then a card'],
  '[" run+card': HOSTILE['quotes after opening brackets, then a card'],
  'nested deep': HOSTILE['arrays nested deep around a card'],
  'strings': HOSTILE['many strings with escapes'],
  'failed + strs': HOSTILE['failed containers holding strings'],
  'NaN members': HOSTILE['members written NaN'],
  'cut short': HOSTILE['records cut short'],
};

async function connect(child, frameLine, tool) {
  const client = new Client({ name: 'bench', version: '1' });
  const transport = new FramedStdioTransport(child, frameLine);
  await client.connect(transport);
  return { client, transport, tool, pid: child.pid, stop: () => child.kill('SIGKILL') };
}

function connectForwarder() {
  return connect(spawn(process.execPath, [FORWARDER, UPSTREAM], { stdio: ['pipe', 'pipe', 'ignore'] }), null, 'text');
}

function connectSidecar() {
  const runtime = {
    ...emptyProjection(),
    configs: [{ name: 'files', transportType: 'STDIO', command: process.execPath, args: [UPSTREAM], env: {}, sensitiveValues: [] }],
    policies: { files: { request: 'mask', response: 'mask', toon: true } },
  };
  const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: '600000' });
  return connect(sidecar.child, frame(0, runtime), 'files__text');
}

// The time of one call and the memory the process took for it (KiB).
async function timeOne({ client, transport, tool, pid }, b64) {
  const before = resetPeak(pid);
  const started = process.hrtime.bigint();
  const result = await client.callTool({ name: tool, arguments: { b64 } }, undefined, { timeout: 600_000 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const kib = statusKib(pid, 'VmHWM') - before;
  transport.received.length = 0; // the test transport keeps every message; here nothing need be kept
  if (result.isError || typeof result.content?.[0]?.text !== 'string') throw new Error(`${tool}: no text came back`);
  return { ms, kib };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const variants = { forwarder: await connectForwarder(), sidecar: await connectSidecar() };
let worstRatio = 0;
let worstGrowth = 0;
let worstMemory = 0;
try {
  const warm = Buffer.from(SHAPES['digit run'](40 * 1024)).toString('base64');
  for (const v of Object.values(variants)) await timeOne(v, warm);
  console.log(
    'shape          |  KiB | forwarder (ms) | sidecar (ms) | sidecar/forwarder | growth for 4x: forwarder | sidecar | memory per byte: forwarder | sidecar | sidecar/forwarder',
  );
  for (const [name, make] of Object.entries(SHAPES)) {
    if (only && !only.includes(name)) continue;
    /** @type {Map<number, [number, number]>} */
    const past = new Map();
    for (const kib of sizes) {
      const b64 = Buffer.from(make(kib * 1024)).toString('base64');
      const times = { forwarder: [], sidecar: [] };
      const memory = { forwarder: [], sidecar: [] };
      for (let k = 0; k < rounds; k++) {
        for (const [variant, connection] of Object.entries(variants)) {
          const one = await timeOne(connection, b64);
          times[variant].push(one.ms);
          memory[variant].push(one.kib);
        }
      }
      const [f, s] = [median(times.forwarder), median(times.sidecar)];
      const [fm, sm] = [median(memory.forwarder) / kib, median(memory.sidecar) / kib];
      const perByte = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
      worstMemory = Math.max(worstMemory, Number.isFinite(sm) ? sm : 0);
      past.set(kib, [f, s]);
      const quarter = past.get(kib / 4);
      let growth = '';
      if (quarter !== undefined) {
        growth = `${(f / quarter[0]).toFixed(1).padStart(9)} | ${(s / quarter[1]).toFixed(1)}`;
        worstGrowth = Math.max(worstGrowth, s / quarter[1] / (f / quarter[0]));
      }
      worstRatio = Math.max(worstRatio, s / f);
      console.log(
        `${name.padEnd(14)} | ${String(kib).padStart(4)} | ${f.toFixed(1).padStart(14)} | ${s.toFixed(1).padStart(12)} | ${(s / f).toFixed(2).padStart(17)} | ${growth.padEnd(34)} | ${perByte(fm).padStart(26)} | ${perByte(sm).padStart(7)} | ${perByte(sm / fm)}`,
      );
    }
  }
  console.log(
    `worst sidecar/forwarder: ${worstRatio.toFixed(2)}; worst growth of the sidecar for 4 times the text against the forwarder's: ${worstGrowth.toFixed(2)} (linear: about 1; quadratic: about 4); most memory per byte of text in the sidecar: ${worstMemory.toFixed(1)}`,
  );
} finally {
  for (const v of Object.values(variants)) v.stop();
}

// An upstream's error result beside its result of the same text, through the
// sidecar in stdio mode, in the same run with the same client and the same
// STDIO upstream: the audit record keeps the first 500 characters of an error
// result's text as its summary, and reading that summary must cost no more
// than the answer does. Texts: YAML flow collections whose double-quoted
// scalars write no-break spaces as "\_" around card numbers, over many lines
// (PyYAML's flow dumps) and on one line; under a connection's response policy
// off (the answer is only passed on) and mask. Printed: the median time of the
// result (the baseline) and of the error result, their ratio, and the memory
// the sidecar took for each per byte of text and its ratio (the peak resident
// set during the call less the resident set before it, Linux; the median of
// the rounds); goal: ratios about 1.
//
//   node bench/sidecar_error_summary.mjs [rounds, default 3] [sizes in MiB, default 4,16]

import { join } from 'node:path';

import { Client } from '../sidecar/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { HOSTILE } from '../sidecar/test/hostile-texts.mjs';
import { emptyProjection, FIXTURES_DIR, frame, FramedStdioTransport, resetPeak, spawnSidecar, statusKib } from '../sidecar/test/support.mjs';

const rounds = Number(process.argv[2] ?? 3);
const sizes = (process.argv[3] ?? '4,16').split(',').map(Number);
const UPSTREAM = join(FIXTURES_DIR, 'stdio_upstream.mjs');
const POLICIES = ['off', 'mask'];

// One PyYAML flow dump of records whose values are parted by no-break spaces
// (as yaml.dump writes it: width 80, "\_" for each, a long line broken with
// an escaped line break).
const DUMP = [
  '[{card: "4111\\_1111\\_1111\\_1111", id: A-0, note: "\\u78BA\\u8A8D lorem ipsum dolor sit amet consectetur\\',
  '    \\ adipiscing elit", tel: "090\\_1234\\_5678"}, {card: "4111\\_1111\\_1111\\_1111", id: A-1,',
  '    note: "\\u78BA\\u8A8D lorem ipsum dolor sit amet consectetur adipiscing elit", tel: "090\\_1234\\_5678"}]',
  '',
].join('\n');
const run = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);

// Shapes: the call that answers with `size` characters of each, as an error
// result or as a result.
const SHAPES = {
  'flow dumps, lines': (size, error) => {
    const result = { content: [{ type: 'text', text: run(DUMP, size) }], ...(error ? { isError: true } : {}) };
    return { name: 'result', arguments: { b64: Buffer.from(JSON.stringify(result)).toString('base64') } };
  },
  'flow, one line': (size, error) => ({
    name: 'hostile',
    arguments: { shape: 'double-quoted scalars with escaped underscores in flow collections', size, error },
  }),
};

const runtime = {
  ...emptyProjection(),
  configs: POLICIES.map((policy) => ({ name: policy, transportType: 'STDIO', command: process.execPath, args: [UPSTREAM], env: {}, sensitiveValues: [] })),
  policies: Object.fromEntries(POLICIES.map((policy) => [policy, { request: 'off', response: policy, toon: false }])),
};
const sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: '900000' });
const transport = new FramedStdioTransport(sidecar.child, frame(0, runtime));
const client = new Client({ name: 'bench', version: '1' });
await client.connect(transport);

// The time of one call and the memory the sidecar took for it (KiB).
async function timeOne(policy, call, error) {
  const pid = sidecar.child.pid;
  const before = resetPeak(pid);
  const started = process.hrtime.bigint();
  const result = await client.callTool({ name: `${policy}__${call.name}`, arguments: call.arguments }, undefined, { timeout: 900_000 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const kib = statusKib(pid, 'VmHWM') - before;
  transport.received.length = 0; // the test transport keeps every message; here nothing need be kept
  if ((result.isError === true) !== error || typeof result.content?.[0]?.text !== 'string') throw new Error(`${policy}: not the answer asked for`);
  return { ms, kib };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const perByte = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

let worstTime = 0;
let worstMemory = 0;
try {
  for (const policy of POLICIES) for (const make of Object.values(SHAPES)) for (const error of [false, true]) await timeOne(policy, make(4096, error), error);
  console.log('shape             | policy |  MiB | result (ms) | error result (ms) | error/result | memory per byte: result | error result | error/result');
  for (const [name, make] of Object.entries(SHAPES)) {
    for (const policy of POLICIES) {
      for (const mib of sizes) {
        const size = mib * 1024 * 1024;
        const calls = { false: make(size, false), true: make(size, true) };
        const times = { false: [], true: [] };
        const memory = { false: [], true: [] };
        for (let k = 0; k < rounds; k++) {
          for (const error of [false, true]) {
            const one = await timeOne(policy, calls[error], error);
            times[error].push(one.ms);
            memory[error].push(one.kib);
          }
        }
        const [r, e] = [median(times.false), median(times.true)];
        const [rm, em] = [(median(memory.false) * 1024) / size, (median(memory.true) * 1024) / size];
        worstTime = Math.max(worstTime, e / r);
        if (Number.isFinite(em / rm)) worstMemory = Math.max(worstMemory, em / rm);
        console.log(
          `${name.padEnd(17)} | ${policy.padEnd(6)} | ${String(mib).padStart(4)} | ${r.toFixed(0).padStart(11)} | ${e.toFixed(0).padStart(17)} | ${(e / r).toFixed(2).padStart(12)} | ${perByte(rm).padStart(23)} | ${perByte(em).padStart(12)} | ${perByte(em / rm)}`,
        );
      }
    }
  }
  console.log(`worst error/result: time ${worstTime.toFixed(2)}, memory ${worstMemory.toFixed(2)} (goal: about 1)`);
} finally {
  await client.close().catch(() => {});
  sidecar.child.kill('SIGKILL');
}

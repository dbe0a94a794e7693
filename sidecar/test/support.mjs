// Starting the sidecar as the application does, and reading its standard error.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { LineReader } from '../lib/stdio-transport.mjs';

export const SIDECAR_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');
export const FIXTURES_DIR = join(SIDECAR_DIR, 'test', 'fixtures');
// Node's flags that load a stand-in ("rule" or "router": see
// fixtures/stand_in_hooks.mjs) wherever the sidecar imports that module.
export const standInFlags = (name) => ['--import', `${pathToFileURL(join(FIXTURES_DIR, 'stand_in_hooks.mjs')).href}?${name}`];
export const PYTHON_UPSTREAM = join(FIXTURES_DIR, 'python_upstream.py');

/** A connection's configuration that runs the Python upstream, with `env` added. */
export const pythonConfig = (name, env = {}) => ({ name, transportType: 'STDIO', command: 'python3', args: [PYTHON_UPSTREAM], env, sensitiveValues: [] });

// How many calls loggedCall has made: each call's marker is its own.
let loggedCalls = 0;

/**
 * Calls `tool` of the Python upstream of connection `key` through `connected`
 * (see connectedSidecar) with a marker line the upstream writes to standard
 * error after its text (the tools that fail write it; see
 * python_upstream.py). Resolves { result, event, logged }: the client's
 * result, the call's audit event, and the sidecar's log lines of that
 * connection between the marker of its call before and this one (the
 * upstream's text). The marker is written in letters ("end of call zq" and
 * the call's number spelled with a-j), so that a test's secrets never stand
 * in it.
 */
export async function loggedCall(connected, key, tool, args) {
  const { sidecar } = connected;
  const marker = `end of call zq${[...(++loggedCalls).toString(10)].map((digit) => 'abcdefghij'[digit]).join('')}`;
  const { result, event } = await connected.call({ name: `${key}__${tool}`, arguments: { ...args, marker } });
  const prefix = `[upstream ${key}] `;
  const end = await sidecar.waitForLine((line) => line === `${prefix}${marker}`);
  const at = sidecar.lines.lastIndexOf(end);
  const previous = sidecar.lines.findLastIndex((line, k) => k < at && line.startsWith(`${prefix}end of call `));
  const logged = sidecar.lines.slice(previous + 1, at).filter((line) => line.startsWith(prefix));
  return { result, event, logged };
}

/**
 * Connections to the Python upstream for each policy (`parts`: policy -> part
 * of the keys): `py-PART` has that response policy, `req-PART` that request
 * policy, and the latter's upstream writes the arguments of each call it gets
 * into a file of its own; with `sdkUpstream` (see testUpstream), `sdk-PART`
 * has that response policy too. Returns { configs, policies, logLines(policy):
 * the lines written so far for the `req-` connection of `policy`, one per
 * call, remove() }.
 */
export function pythonConnections(parts, sdkUpstream = null) {
  const logDir = mkdtempSync(join(tmpdir(), 'python-upstream-'));
  const configs = [];
  const policies = {};
  const logs = {};
  for (const [policy, part] of Object.entries(parts)) {
    configs.push(pythonConfig(`py-${part}`));
    policies[`py-${part}`] = { request: 'off', response: policy, toon: false };
    logs[policy] = join(logDir, `${part}.jsonl`);
    writeFileSync(logs[policy], '');
    configs.push(pythonConfig(`req-${part}`, { PY_UPSTREAM_LOG: logs[policy] }));
    policies[`req-${part}`] = { request: policy, response: 'off', toon: false };
    if (sdkUpstream !== null) {
      configs.push(sdkUpstream.config(`sdk-${part}`));
      policies[`sdk-${part}`] = { request: 'off', response: policy, toon: false };
    }
  }
  return {
    configs,
    policies,
    logLines: (policy) => readFileSync(logs[policy], 'utf8').split('\n').filter((line) => line !== ''),
    remove: () => rmSync(logDir, { recursive: true, force: true }),
  };
}

/**
 * Every check of a call is made and the failed ones noted: `fault(ok, what)`
 * adds `what()` to `faults` when `ok` is false.
 */
export function faultList() {
  const faults = [];
  return { faults, fault: (ok, what) => ok || faults.push(what()) };
}

// A value as a failure message shows it: its first 160 characters.
export const shown = (value) => {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return text.length > 160 ? `${text.slice(0, 160)}…` : text;
};

// The first text item of a tool's result.
export const textOf = (result) => (result.content ?? []).find((item) => item.type === 'text')?.text;

/**
 * Notes each of an audit event's texts that `inClear` finds a value in: they
 * are judged whatever the policy.
 */
export function auditFaults(event, fault, inClear) {
  for (const field of ['toolName', 'errorSummary', 'clientName', 'clientVersion']) {
    fault(event[field] === undefined || !inClear(event[field]), () => `audit ${field} in clear: ${shown(event[field])}`);
  }
}

/** What Python's json.dumps writes, with its defaults, for each of `values`. */
export function pythonDumps(values) {
  return runPythonFixture('--dumps', values);
}

/**
 * What Python writes for each [encoding, text] pair: the text in a query
 * string, a path, a form, a JSON string... (ENCODINGS in python_upstream.py).
 */
export function pythonEncoded(pairs) {
  return runPythonFixture('--encode', pairs);
}

/** The texts of the Python upstream's "case" tool, by name (its mask_cases()). */
export function pythonMaskCases() {
  return runPythonFixture('--mask-cases');
}

/** The records the Python upstream writes with its writers (its WRITTEN_RECORDS). */
export function pythonRecords() {
  return runPythonFixture('--records');
}

// What the sidecar finds in each of those records, whoever writes it.
export const WRITTEN_RECORD_FINDINGS = {
  'card-wide': { CREDIT_CARD: 1 },
  'card-nbsp': { CREDIT_CARD: 1 },
  'mail-wide': { EMAIL: 1 },
  'phone-line': { PHONE_NUMBER: 1 },
  'phone-wide': { PHONE_NUMBER: 1 },
  'my-number-wide': { JP_MY_NUMBER: 1 },
  'my-number-tab': { JP_MY_NUMBER: 1 },
  'long-note': { CREDIT_CARD: 1 },
  everything: { CREDIT_CARD: 1, EMAIL: 1, JP_MY_NUMBER: 1, PHONE_NUMBER: 1 },
  path: {},
  lines: {},
  pattern: {},
  digest: {},
};

/**
 * Writer (str, repr, f-string, logging, bytes-log, pformat, str-bytes, yaml)
 * -> record name -> what the Python upstream's writer writes for each of
 * `records` (name -> record). With `json`, its writers of JSON that fails
 * further on instead (json-nan, json-cut-..., json-list-before-words).
 */
export function pythonWrites(records, { json = false } = {}) {
  const names = Object.keys(records);
  const written = runPythonFixture(json ? '--write-json' : '--write', Object.values(records));
  return Object.fromEntries(Object.entries(written).map(([writer, texts]) => [writer, Object.fromEntries(names.map((name, k) => [name, texts[k]]))]));
}

/**
 * The Base64 of each blob the Python upstream writes for [record, codec] in
 * `pairs`: a CSV record encoded with Python's codec, or ("png") an image.
 */
export function pythonBlobs(pairs) {
  return runPythonFixture('--blobs', pairs);
}

/**
 * What PyYAML's yaml.dump writes, with its defaults, for each of `values`;
 * with `style` ("flow", "mixed"), in that flow style (YAML_STYLES in
 * python_upstream.py).
 */
export function pythonYaml(values, style = 'block') {
  return style === 'block' ? runPythonFixture('--yaml', values) : runPythonFixture('--yaml', values, [style]);
}

// Values the YAML tests place where a fold falls inside them (kind -> the
// value, and a control of the same shape that is no value).
export const FOLDED_VALUES = {
  CREDIT_CARD: ['4111 1111 1111 1111', '4111 1111 1111 1112'],
  PHONE_NUMBER: ['090 1234 5678', '190 1234 5678'],
  JP_MY_NUMBER: ['1234 5678 9018', '1234 5678 9010'],
};

// Shapes of what a program dumps as YAML, around a value after words of
// `pad` characters: a JSON text in a mapping's value (single-quoted), a JSON
// text alone, a plain value, a list's item, a value nested in mappings and
// lists, a value single-quoted (a space at its end).
const words = (pad) => 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt'.slice(0, pad).trimEnd();
const YAML_SHAPES = {
  payload: (v, pad, dumps) => ({ payload: dumps({ id: pad, note: words(pad), value: v, status: 'ok' }) }),
  'json alone': (v, pad, dumps) => dumps({ id: pad, note: words(pad), value: v, status: 'ok' }),
  plain: (v, pad) => ({ id: 'A-1', note: `${words(pad)} ${v} end` }),
  'list item': (v, pad) => [`${words(pad)} ${v} end`, 'second'],
  nested: (v, pad) => ({ customer: { notes: [{ text: `${words(pad)} ${v} end` }] } }),
  'single-quoted': (v, pad) => ({ note: `${words(pad)} ${v} end ` }),
};

/**
 * PyYAML's default dumps of each shape above around each value of
 * FOLDED_VALUES (and its control), the words before it `pads` long: each
 * { shape, kind, pad, value, control, dump, folded }, where `folded` says
 * whether the dump folds the value (its groups on two lines).
 */
export function yamlFoldDumps(pads) {
  const made = [];
  for (const [shape, make] of Object.entries(YAML_SHAPES)) {
    for (const [kind, values] of Object.entries(FOLDED_VALUES)) {
      for (const pad of pads) values.forEach((value, k) => made.push({ shape, kind, pad, value, control: k === 1, make }));
    }
  }
  // (json.dumps writes the JSON texts: one run of Python for them all.)
  const texts = [];
  const dumps = (record) => {
    texts.push(record);
    return texts.length - 1;
  };
  const values = made.map((c) => c.make(c.value, c.pad, dumps));
  const dumped = pythonDumps(texts);
  const filled = values.map((v) => (typeof v === 'number' ? dumped[v] : v.payload !== undefined ? { payload: dumped[v.payload] } : v));
  return pythonYaml(filled).map((dump, k) => {
    const { make, ...c } = made[k];
    return { ...c, record: filled[k], dump, folded: !dump.includes(c.value) && foldedValue(c.value).test(dump) };
  });
}

/** Where `value` stands in a YAML dump, a fold (a line break and an indent) for any of its spaces. */
export const foldedValue = (value) => new RegExp(value.split(' ').join('(?: |\\n +)'));

// The flow styles of PyYAML's yaml.dump (YAML_STYLES in python_upstream.py):
// block collections (its default), flow collections, flow for the innermost
// ones only (its default before 5.1).
export const YAML_STYLES = ['block', 'flow', 'mixed'];

// Shapes of what a program dumps as YAML around a value written with
// no-break spaces (which PyYAML writes "\_" in a double-quoted scalar): a
// mapping's value, a list of mappings, a list in nested mappings, the value
// alone, a value after words of `pad` characters (a long line, which
// PyYAML breaks with an escaped line break, inside the value at some pads),
// and a mapping's value after a long entry (in flow style, a line that goes
// on after the entry or after a fold of the words, or the value broken).
const NO_BREAK_SHAPES = {
  mapping: (v) => ({ id: 'A-1', value: v, note: '確認' }),
  'list of mappings': (v) => ({ rows: [{ id: 'A-1', value: v }] }),
  nested: (v) => ({ customer: { notes: [v, 'second'] } }),
  alone: (v) => v,
  'after words': (v, pad) => ({ note: `${words(pad)} ${v} end` }),
  'after a long entry': (v, pad) => ({ id: 'A-1', note: words(pad), value: v }),
};

// The values of FOLDED_VALUES and their controls, but for the card's: a dump
// that breaks it after its third group with an escaped line break leaves
// "4111 1111 1111" on a line, which read as written (the reading after the
// escapes' view, escapes.mjs) is an individual number.
export const NO_BREAK_VALUES = { ...FOLDED_VALUES, CREDIT_CARD: ['4111 1111 1111 1111', '4111 1111 1112 1111'] };

/**
 * PyYAML's dumps, in each of YAML_STYLES, of each shape above around each
 * value of NO_BREAK_VALUES (and its control) written with no-break spaces, the
 * words before it `pads` long (one dump for the shapes without words): each
 * { style, shape, kind, pad, value (with spaces), control, record, dump,
 * broken }, where `broken` says whether the dump breaks the value over two
 * lines.
 */
export function yamlNoBreakDumps(pads) {
  const made = [];
  for (const style of YAML_STYLES) {
    for (const [shape, make] of Object.entries(NO_BREAK_SHAPES)) {
      for (const [kind, values] of Object.entries(NO_BREAK_VALUES)) {
        for (const pad of shape.startsWith('after') ? pads : [0]) {
          values.forEach((value, k) => made.push({ style, shape, kind, pad, value, control: k === 1, record: make(value.replaceAll(' ', '\u00a0'), pad) }));
        }
      }
    }
  }
  const dumps = Object.fromEntries(YAML_STYLES.map((style) => [style, pythonYaml(made.filter((c) => c.style === style).map((c) => c.record), style)]));
  const next = Object.fromEntries(YAML_STYLES.map((style) => [style, 0]));
  return made.map((c) => {
    const dump = dumps[c.style][next[c.style]++];
    const written = noBreakWritten(c.value).exec(dump)?.[0];
    assert.ok(written !== undefined, `${c.style} ${c.shape}: ${JSON.stringify(dump)}`);
    return { ...c, dump, broken: written.includes('\n') };
  });
}

/**
 * Where `value` (its groups parted by spaces) stands in a YAML dump that
 * writes its spaces as no-break spaces: "\_" for each, an escaped line break
 * and an indent maybe after it.
 */
export const noBreakWritten = (value) => new RegExp(value.split(' ').join('\\\\_(?:\\\\\\r?\\n *)?'));

function runPythonFixture(mode, input, args = []) {
  const out = execFileSync('python3', [PYTHON_UPSTREAM, mode, ...args], {
    input: JSON.stringify(input),
    encoding: 'utf8',
    timeout: HANG_MS,
  });
  return JSON.parse(out);
}

/** The line python_upstream.py's "complain" tool writes to standard error for `depth`. */
export function pythonComplaint(depth) {
  return runPythonFixture('--complaint', depth);
}

export const AUDIT_MARKER = '@@HALVIX_AUDIT@@';
export const HTTP_READY = '[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:';

// The sidecar whose event loop a request can hold (see fixtures/holding_sidecar.mjs):
// the header that asks for a hold, in milliseconds, and the start of the lines
// that tell when a hold begins and ends.
export const HOLDING_SIDECAR = join(FIXTURES_DIR, 'holding_sidecar.mjs');
export const HOLD_HEADER = 'x-test-hold-ms';
export const HOLD_MARKER = '@@TEST_HOLD@@';

// A bare HTTP client's initialize request, and the headers it sends with each request.
export const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
export const HEADERS = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
// The most sessions the HTTP sidecar keeps.
export const SESSION_CAP = 256;
// A ceiling that only bounds a hang: far above what any wait of the tests
// takes, even on a machine busy several times over (two busy loops per core
// beside other test runs slow a child's start, a Python upstream's first
// answer or a call to many times their usual time). The tests give it to the
// sidecar as its upstream time-out too, and a test of a time-out injects a
// short one of its own.
export const HANG_MS = 120_000;
const signal = () => AbortSignal.timeout(HANG_MS);

/** Opens a session with a bare initialize request; resolves with its id. */
export async function openSession(url) {
  const response = await fetch(url, { method: 'POST', headers: HEADERS, body: INITIALIZE, signal: signal() });
  await response.text();
  assert.equal(response.status, 200);
  return response.headers.get('mcp-session-id');
}

/** Lists the tools in session `sessionId` with a bare request; resolves with the status code. */
export async function listStatus(url, sessionId) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { ...HEADERS, 'mcp-session-id': sessionId, 'mcp-protocol-version': '2025-03-26' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }),
    signal: signal(),
  });
  await response.text();
  return response.status;
}

/**
 * The text of a bare POST of `body` to /mcp, closing its connection: `lines`
 * are its header lines (Host first) besides those of its content.
 */
export function rawPost(body, lines) {
  return (
    `POST /mcp HTTP/1.1\r\n${lines.map((l) => `${l}\r\n`).join('')}Content-Type: application/json\r\n` +
    `Accept: application/json, text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`
  );
}

/**
 * Opens a connection to `port` on the loopback address; resolves, once it is
 * open, with send(text), which writes request text as it is and resolves with
 * the status code of the answer once the other end has closed the connection.
 */
export function rawConnection(port) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    let answer = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      answer += d;
    });
    const closed = new Promise((done, failed) => {
      socket.on('end', () => done(Number(answer.slice(9, 12))));
      socket.on('error', failed);
    });
    closed.catch(() => {}); // told by send(), or by the connecting
    socket.once('error', reject);
    socket.once('connect', () => {
      socket.off('error', reject);
      resolve({
        send(text) {
          socket.setTimeout(HANG_MS, () => socket.destroy(new Error('no answer')));
          socket.write(text);
          return closed;
        },
      });
    });
  });
}

/**
 * Kibibytes of a line of /proc/<pid>/status ("VmHWM:  1234 kB": the peak
 * resident set; "VmRSS": the resident set now), or NaN where the system does
 * not say.
 */
export function statusKib(pid, name) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
    return line === undefined ? NaN : Number(line.split(/\s+/)[1]);
  } catch {
    return NaN;
  }
}

/**
 * Resets the peak resident set of `pid` to its resident set now (through
 * /proc/<pid>/clear_refs) and returns that, in KiB; NaN where the system does
 * not let it. Then statusKib(pid, 'VmHWM') less it is what the process took
 * since, garbage not yet collected too.
 */
export function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {
    return NaN;
  }
  return statusKib(pid, 'VmRSS');
}

/**
 * Spawns index.mjs with the mode variables (and `nodeFlags` for node, such as
 * a heap limit); collects standard-error lines.
 */
export function spawnSidecar(env, script = join(SIDECAR_DIR, 'index.mjs'), nodeFlags = []) {
  const child = spawn(process.execPath, [...nodeFlags, script], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  const waiters = [];
  const events = [];
  let decodedLines = 0;
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    partial += text;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    lines,
    exited,
    /** Resolves with the first line matching `predicate` (seen before or later). */
    waitForLine(predicate, timeoutMs = HANG_MS) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = lines.find(predicate);
          if (found !== undefined) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(found);
            return true;
          }
          return false;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no such line within ${timeoutMs} ms; lines: ${JSON.stringify(lines)}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    send(frame) {
      child.stdin.write(`${frame}\n`);
    },
    // (Each line is decoded once: a test of many calls asks after each one.)
    auditEvents() {
      for (; decodedLines < lines.length; decodedLines++) {
        const l = lines[decodedLines];
        if (l.startsWith(AUDIT_MARKER)) events.push(JSON.parse(Buffer.from(l.slice(AUDIT_MARKER.length), 'base64url').toString('utf8')));
      }
      return events.slice();
    },
  };
}

export function frame(generation, runtime) {
  return `{"generation":${generation},"runtime":${JSON.stringify(runtime)}}`;
}

export function emptyProjection() {
  return { configs: [], tools: [], toolEmbeddings: {}, dynamicSearch: false, policies: {} };
}

/**
 * A client transport over a stdio-mode child's pipes whose first write carries
 * the frame line too. Every message the child sends is also kept in `received`;
 * `waitFor(predicate)` resolves with the first received message it accepts.
 */
export class FramedStdioTransport {
  constructor(child, frameLine) {
    this.child = child;
    this.frameLine = frameLine;
    this.reader = new LineReader(1 << 30);
    this.received = [];
    this.waiters = new Set();
  }
  async start() {
    this.child.stdout.on('data', (chunk) => {
      for (const item of this.reader.push(chunk)) {
        const message = JSON.parse(item.line.toString('utf8'));
        this.received.push(message);
        for (const check of [...this.waiters]) check();
        this.onmessage?.(message);
      }
    });
  }
  async send(message) {
    this.write(`${JSON.stringify(message)}\n`);
  }
  /** Writes bytes as they are (the frame line first, when not yet sent). */
  write(bytes) {
    // The frame and the first MCP message in one write: nothing after the frame may be lost.
    this.child.stdin.write(this.frameLine ? `${this.frameLine}\n${bytes}` : bytes);
    this.frameLine = null;
  }
  waitFor(predicate, from = 0, timeoutMs = HANG_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.received.slice(from).find(predicate);
        if (found === undefined) return;
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(found);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no such message within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(check);
      check();
    });
  }
  async close() {
    this.child.stdin.end();
    this.onclose?.();
  }
}

// The lines after which an HTTP sidecar given its first frame never serves:
// the frame's refusal, or a failure while applying it.
const NOT_SERVING = /^(?:@@HALVIX_RUNTIME@@failed:1$|\[WARN\] MCP sidecar: unhandled rejection)/;

/**
 * Rejects once the sidecar (see spawnSidecar) has exited, with its last
 * lines: a wait for what it would have written ends with it.
 */
function exitedEarly(sidecar) {
  const exited = sidecar.exited.then(({ code, signal }) => {
    throw new Error(`the sidecar exited (${code ?? signal}); its last lines: ${JSON.stringify(sidecar.lines.slice(-10))}`);
  });
  exited.catch(() => {}); // (once it is served, its end is no failure)
  return exited;
}

/**
 * Starts the sidecar in `mode` ('stdio' or 'http') with `runtime` as its
 * projection and connects an SDK client named `clientName` to it (over the
 * child's pipes, or over Streamable HTTP to the port it reports). `env` adds to
 * the mode's variables; `rewriteSent(jsonText)`, when given, rewrites each
 * message's JSON text as the client sends it. Resolves { sidecar, client,
 * transport, url (HTTP mode), call, callAmong, close }: `call(params)` calls a
 * tool and resolves { result, event } once its one audit event is out
 * (callAmong: for calls made at once on different tools); `close()` closes
 * the client and kills the sidecar. `script` runs in place of index.mjs;
 * `nodeFlags` go to node before it.
 */
export async function connectedSidecar(mode, runtime, { clientName, env = {}, rewriteSent, script, nodeFlags = [] } = {}) {
  const client = new Client({ name: clientName, version: '1.0' });
  let sidecar;
  let transport;
  let url;
  try {
    if (mode === 'stdio') {
      sidecar = spawnSidecar({ HALVIX_MCP_RUNTIME_CONTROL_STDIN: '1', HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS), ...env }, script, nodeFlags);
      const stdio = new FramedStdioTransport(sidecar.child, frame(0, runtime));
      if (rewriteSent) stdio.send = async (message) => stdio.write(`${rewriteSent(JSON.stringify(message))}\n`);
      transport = stdio;
    } else {
      sidecar = spawnSidecar({
        HALVIX_MCP_HTTP_SERVER: '1',
        HALVIX_MCP_HTTP_PORT: '0',
        HALVIX_MCP_UPSTREAM_TIMEOUT_MS: String(HANG_MS),
        ...env,
      }, script, nodeFlags);
      sidecar.send(frame(1, runtime));
      // Ready, or the frame refused or failed: the sidecar then never serves.
      const ready = await Promise.race([sidecar.waitForLine((l) => l.startsWith(HTTP_READY) || NOT_SERVING.test(l)), exitedEarly(sidecar)]);
      if (!ready.startsWith(HTTP_READY)) throw new Error(`the sidecar does not serve: ${ready}`);
      url = new URL(`http://127.0.0.1:${Number(ready.slice(HTTP_READY.length))}/mcp`);
      const fetchRewritten = (to, init) =>
        fetch(to, typeof init?.body === 'string' ? { ...init, body: rewriteSent(init.body) } : init);
      transport = new StreamableHTTPClientTransport(url, rewriteSent ? { fetch: fetchRewritten } : undefined);
    }
    await Promise.race([client.connect(transport, { timeout: HANG_MS }), exitedEarly(sidecar)]);
  } catch (error) {
    await client.close().catch(() => {});
    sidecar?.child.kill('SIGKILL');
    throw error;
  }
  // The events callAmong has given.
  const taken = new Set();
  return {
    sidecar,
    client,
    transport,
    url,
    async call(params) {
      const before = sidecar.auditEvents().length;
      const result = await client.callTool(params, undefined, { timeout: HANG_MS });
      await sidecar.waitForLine(() => sidecar.auditEvents().length > before);
      const events = sidecar.auditEvents().slice(before);
      assert.equal(events.length, 1, 'one audit marker per call');
      return { result, event: events[0] };
    },
    /**
     * As call, for calls in flight at once, each on a tool of its own: its
     * event is the first not yet taken of that tool. (Waits are checked once
     * per new line, whatever the lines before.)
     */
    async callAmong(params) {
      const result = await client.callTool(params, undefined, { timeout: HANG_MS });
      let at = -1;
      const found = () => {
        const events = sidecar.auditEvents();
        at = events.findIndex((event, k) => !taken.has(k) && event.toolName === params.name);
        return at >= 0;
      };
      if (!found()) await sidecar.waitForLine((line, k) => k === sidecar.lines.length - 1 && found());
      taken.add(at);
      return { result, event: sidecar.auditEvents()[at] };
    },
    async close() {
      await client.close().catch(() => {});
      sidecar.child.kill('SIGKILL');
    },
  };
}

/**
 * The client's list of tools once it holds `name`. The gateway waits a bounded
 * time for connections still opening before it answers a list, so on a busy
 * machine an upstream's tools may come in a later list: asks again until they
 * do, for at most HANG_MS.
 * @param {Client} client
 * @param {string} name
 */
export async function toolsListing(client, name) {
  const until = performance.now() + HANG_MS;
  for (;;) {
    const { tools } = await client.listTools(undefined, { timeout: HANG_MS });
    if (tools.some((tool) => tool.name === name)) return tools;
    if (performance.now() > until) assert.fail(`${name} is not listed: ${JSON.stringify(tools.map((tool) => tool.name))}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * Pings with `client` every `everyMs` until `done` settles. Resolves {
 * longest: the longest a ping waited for its answer (ms), answered: how many
 * were answered }; a ping that fails rejects.
 */
export async function pingWhile(client, done, everyMs = 20) {
  let over = false;
  const stop = () => {
    over = true;
  };
  done.then(stop, stop);
  let longest = 0;
  let answered = 0;
  while (!over) {
    const sent = performance.now();
    await client.ping({ timeout: 240_000 });
    longest = Math.max(longest, performance.now() - sent);
    answered++;
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
  return { longest, answered };
}

const CARD = '4111111111111111';
const MAIL = 'taro.yamada@example.com';
// The other values the tests' records hold, without separators.
export const PHONE = '09012345678';
export const MY_NUMBER = '123456789018';

// What backslash escapes spell as Python (a text's repr, a bytes' repr) and
// YAML's double-quoted style write them, behind any number of backslashes:
// \uXXXX, \UXXXXXXXX, \xNN (`utf8`: a run of them as UTF-8 bytes; else each
// as U+00NN), \t \n \r \_ and "\ ", and a backslash ending a line (with the
// next line's indent) as nothing.
function backslashDecoded(text, utf8) {
  const letters = { t: '\t', n: '\n', r: '\r', _: '\u00a0', ' ': ' ' };
  return text
    .replace(/\\+(?:\r?\n|\r)[ \t]*/g, '')
    .replace(/(?:\\+x[0-9A-Fa-f]{2})+/g, (run) => {
      const bytes = run.split(/\\+x/).slice(1).map((hex) => parseInt(hex, 16));
      return utf8 ? Buffer.from(bytes).toString('utf8') : String.fromCharCode(...bytes);
    })
    .replace(/\\+(?:u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8})|([tnr_ ]))/g, (escape, u, U, letter) => {
      if (u) return String.fromCharCode(parseInt(u, 16));
      if (U) return parseInt(U, 16) <= 0x10ffff ? String.fromCodePoint(parseInt(U, 16)) : escape;
      return letters[letter];
    });
}

// What a log line keeps of a line that quotes itself `depth` times over (at most
// 5), each time after "mail taro.yamada%40example.com and " as a JSON string
// whose percent signs are written as \u0025 escapes: four layers are masked,
// and the escapes of the fifth, which no reading reached, are left out.
export function selfQuotingKept(depth) {
  let kept = '[EMAIL]';
  for (let k = depth; k >= 1; k--) kept = `mail ${k < 5 ? '[EMAIL]' : 'taro.yamada…example.com'} and ${JSON.stringify(kept)}`;
  return kept;
}

// Each byte of a text's UTF-8 as a percent escape.
export const percentEncoded = (text) => [...Buffer.from(text)].map((b) => `%${b.toString(16).toUpperCase().padStart(2, '0')}`).join('');

// A text's percent escapes as a lenient reader reads them (Python's
// urllib.parse.unquote): each escape, with those after it that its byte calls
// for, decoded where the engine's strict decoder takes them; any other escape
// as written.
function percentDecodedLeniently(text) {
  return text.replace(/(?:%[0-9A-Fa-f]{2})+/g, (run) => {
    let out = '';
    for (let k = 0; k < run.length; ) {
      let decoded = null;
      for (let n = 3; decoded === null && n <= 12 && k + n <= run.length; n += 3) {
        try {
          decoded = decodeURIComponent(run.slice(k, k + n));
          k += n;
        } catch {
          // not a whole character yet
        }
      }
      if (decoded === null) {
        decoded = run.slice(k, k + 3);
        k += 3;
      }
      out += decoded;
    }
    return out;
  });
}

// Every view of a text a reader may take: the text, percent-decoded
// (leniently), with "+" as spaces (as a form reader reads it), its lines
// joined (as a YAML reader joins a folded scalar's), its backslash
// escapes decoded, each number standing in it by its value, each JSON string
// with escapes in it decoded, and for JSON found in it (at its start after
// white space, or at a bracket) every string read again and every number by
// its value. The tests' card or address is "in clear" when any view holds it
// (the card with or without separators).
export function views(text, depth = 0, out = []) {
  out.push(text);
  if (depth > 8) return out;
  const decoded = percentDecodedLeniently(text);
  if (decoded !== text) views(decoded, depth + 1, out);
  if (text.includes('+')) views(text.replaceAll('+', ' '), depth + 1, out);
  // Lines joined as a YAML reader joins a scalar's folded lines.
  if (/[\n\r][ \t]/.test(text)) views(text.replace(/[ \t]*(?:\r?\n[ \t]*)+/g, ' ').replaceAll("''", "'"), depth + 1, out);
  if (text.includes('\\')) {
    for (const utf8 of [false, true]) {
      const decoded = backslashDecoded(text, utf8);
      if (decoded !== text) views(decoded, depth + 1, out);
    }
  }
  for (const m of text.matchAll(/-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/g)) out.push(String(Number(m[0])));
  // A JSON string standing among words.
  for (const m of text.matchAll(/"(?:[^"\\]|\\.)*"/g)) {
    if (!m[0].includes('\\')) continue;
    try {
      views(JSON.parse(m[0]), depth + 1, out);
    } catch {
      // not a JSON string
    }
  }
  const starts = new Set([0, text.indexOf('{'), text.indexOf('[')].filter((k) => k >= 0));
  for (const k of starts) {
    let value;
    try {
      value = JSON.parse(text.slice(k).replace(/^[\s\ufeff\u0085]+|[\s\ufeff\u0085]+$/g, ''));
    } catch {
      continue;
    }
    const stack = [value];
    while (stack.length > 0) {
      const v = stack.pop();
      if (typeof v === 'string') views(v, depth + 1, out);
      else if (typeof v === 'number') out.push(String(v));
      else if (v !== null && typeof v === 'object') {
        for (const [key, member] of Object.entries(v)) {
          views(key, depth + 1, out);
          stack.push(member);
        }
      }
    }
  }
  return out;
}

// A placeholder as a mask writes it, with the quotes a JSON number masked as
// a JSON string gains (as written, behind backslashes, or percent-encoded).
const PLACEHOLDER = /(?:\\*"|%22)?\[(?:CREDIT_CARD|EMAIL|JP_MY_NUMBER|US_SSN|IP_ADDRESS|PHONE_NUMBER|REDACTED)\](?:\\*"|%22)?/;

/**
 * Whether `masked` is `original` with only spans replaced by placeholders: cut
 * at its placeholders, every piece stands in the original, in order, the first
 * at its start and the last at its end. Null when it is, else what is not.
 */
export function notOnlyValuesReplaced(original, masked) {
  if (typeof masked !== 'string') return `not a text: ${shown(masked)}`;
  const pieces = masked.split(new RegExp(PLACEHOLDER.source, 'g'));
  if (pieces.length === 1) return masked === original ? null : `changed without a placeholder: ${shown(masked)}`;
  const first = pieces[0];
  const last = pieces[pieces.length - 1];
  if (!original.startsWith(first)) return `changed before its first placeholder: ${shown(first)}`;
  let at = first.length;
  for (const piece of pieces.slice(1, -1)) {
    const k = original.indexOf(piece, at);
    if (k < 0) return `changed between placeholders: ${shown(piece)}`;
    at = k + piece.length;
  }
  if (!original.endsWith(last) || original.length - last.length < at) return `changed after its last placeholder: ${shown(last)}`;
  return null;
}

export function inClear(text) {
  return views(String(text)).some((v) => v.replace(/[\s-]/g, '').includes(CARD) || v.includes(MAIL));
}

// As inClear, and also in each view's compatibility form (NFKC): a card in
// full-width digits with ideographic spaces, or an address in full-width
// letters and signs, reads as the ASCII one to anyone. `values`: what else to
// look for (PHONE, MY_NUMBER), without separators.
export function inClearFolded(text, values = []) {
  return views(String(text)).some((v) =>
    [v, v.normalize('NFKC')].some((w) => {
      const bare = w.replace(/[\s-]/g, '');
      return bare.includes(CARD) || bare.includes(MAIL) || values.some((value) => bare.includes(value));
    }),
  );
}

// The fewest consecutive characters of a credential that, standing in a text,
// show it: a mask that replaces only a part of it ("pg-[REDACTED]9") or runs
// past it leaves some of its runs of this length in clear.
export const CREDENTIAL_RUN = 4;

/** Each run of CREDENTIAL_RUN consecutive characters of `credential` (itself, when shorter). */
export const credentialRuns = (credential) =>
  credential.length <= CREDENTIAL_RUN
    ? [credential]
    : Array.from({ length: credential.length - CREDENTIAL_RUN + 1 }, (_, k) => credential.slice(k, k + CREDENTIAL_RUN));

/**
 * A reader of texts for `credentials`: `inClear(text)` lists those of which
 * any run (credentialRuns) stands in any view of the text (views), each once.
 * Whether two credentials share a run is for the table to rule out: a run
 * found names every credential that holds it.
 */
export function credentialsInClear(credentials) {
  const holders = new Map();
  // (A credential shorter than a run is in clear where it stands at all.)
  const short = [];
  for (const credential of new Set(credentials)) {
    if (credential.length < CREDENTIAL_RUN) short.push(credential);
    else for (const run of credentialRuns(credential)) holders.get(run)?.push(credential) ?? holders.set(run, [credential]);
  }
  return (text) => {
    const found = new Set();
    for (const view of views(String(text))) {
      for (let k = 0; k + CREDENTIAL_RUN <= view.length; k++) for (const c of holders.get(view.slice(k, k + CREDENTIAL_RUN)) ?? []) found.add(c);
      for (const c of short) if (view.includes(c)) found.add(c);
    }
    return [...found];
  };
}

/**
 * The pairs of `credentials` that share a run (credentialRuns): a table whose
 * credentials share none counts each one in clear by its own characters, so a
 * mask of another one cannot hide it.
 */
export function sharedRuns(credentials) {
  const owner = new Map();
  const shared = new Map(); // "a and b" -> the first run they share
  for (const credential of new Set(credentials)) {
    for (const run of credentialRuns(credential)) {
      const other = owner.get(run);
      const pair = `${JSON.stringify(other)} and ${JSON.stringify(credential)}`;
      if (other === undefined) owner.set(run, credential);
      else if (other !== credential && !shared.has(pair)) shared.set(pair, run);
    }
  }
  return [...shared].map(([pair, run]) => `${pair} share ${JSON.stringify(run)}`);
}

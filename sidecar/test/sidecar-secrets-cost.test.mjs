// Replacing a connection's secrets costs time linear in the text, whatever
// their number and the number of parts the text is read in: a tool name of
// 1 MiB of "__"-separated parts, each part a name the audit record reads,
// takes the sidecar about as long with 200 secrets in its connection as with
// one, and in HTTP mode another client's pings meanwhile wait about as long
// as they do then. Both are measured in the same run: a ratio, not a time.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { connectedSidecar, emptyProjection, HANG_MS, pingWhile, pythonConfig } from './support.mjs';

const SIZE = 1024 * 1024;
const MANY = 200;
// More than this many times as long with many secrets as with one is work
// per secret (copying a pattern of them for each part was 30 times).
const MOST_RATIO = 3;
// A 1 MiB name takes a while on a busy machine: its calls wait as long as
// several hangs' bounds.
const LONG_MS = 5 * HANG_MS;
// Names of many parts, each read as a name: written with a form-encoded
// space, percent-escaped, plain.
const NAMES = {
  'a+ parts': 'a+__',
  'escaped parts': '%41__',
  'plain parts': 'aaaa__',
};
const longName = (unit) => unit.repeat(Math.ceil(SIZE / unit.length)).slice(0, SIZE);

// A connection whose environment holds `count` credentials, tokens, keys and
// passwords as connections hold them (as the application projects it: every
// value sensitive).
const hex = (k) => createHash('sha256').update(String(k)).digest('hex');
const CREDENTIAL = [(k) => `ghp_${hex(k).slice(0, 36)}`, (k) => `sk-proj-${hex(k)}`, (k) => `Summer${2000 + k}!`, (k) => `hunter${k}`];
function runtimeWith(count) {
  const env = Object.fromEntries(Array.from({ length: count }, (_, k) => [`SERVICE_${k}_TOKEN`, CREDENTIAL[k % 4](k)]));
  return { ...emptyProjection(), configs: [{ ...pythonConfig('py', env), sensitiveValues: Object.values(env) }], policies: {} };
}

for (const mode of ['stdio', 'http']) {
  describe(`a tool name of 1 MiB with ${MANY} secrets in ${mode} mode`, () => {
    /** The sidecars with one secret and with MANY, each with another client in HTTP mode. */
    const sidecars = {};

    before(async () => {
      for (const [label, count] of [['one', 1], ['many', MANY]]) {
        const connected = await connectedSidecar(mode, runtimeWith(count), { clientName: `cost-${label}` });
        let other = null;
        if (mode === 'http') {
          other = new Client({ name: 'other-client', version: '1.0' });
          await other.connect(new StreamableHTTPClientTransport(connected.url));
        }
        sidecars[label] = { connected, other };
      }
    });

    after(async () => {
      for (const { connected, other } of Object.values(sidecars)) {
        await other?.close();
        await connected.close();
      }
    });

    // How long the call takes, and the longest another client's ping waited
    // meanwhile; with its one audit event. (The time limits only guard
    // against a hang: a busy machine may take a minute for such a call.)
    async function measured(label, name) {
      const { connected, other } = sidecars[label];
      const { client, sidecar } = connected;
      const events = sidecar.auditEvents().length;
      const started = performance.now();
      const call = client.callTool({ name, arguments: {} }, undefined, { timeout: LONG_MS });
      const pings = other ? pingWhile(other, call) : Promise.resolve(null);
      const [called, pinged] = await Promise.allSettled([call, pings]);
      const spent = performance.now() - started;
      if (called.status === 'rejected') throw called.reason;
      if (pinged.status === 'rejected') throw pinged.reason;
      const result = called.value;
      assert.equal(result.isError, true);
      assert.equal(result.content[0].text, `Unknown tool: ${name}`);
      await sidecar.waitForLine(() => sidecar.auditEvents().length > events, LONG_MS);
      assert.equal(sidecar.auditEvents().length, events + 1, 'one audit marker per call');
      const waited = pinged.value;
      return { spent, waited: waited?.longest ?? 0, answered: waited?.answered ?? 0 };
    }

    for (const [shape, unit] of Object.entries(NAMES)) {
      test(`${shape}: as long as with one secret`, { timeout: 6 * LONG_MS }, async (t) => {
        const name = longName(unit);
        let callRatio = Infinity;
        let pingRatio = mode === 'http' ? Infinity : 0;
        // The least of three tries, as a busy machine may slow one of them.
        for (let attempt = 0; attempt < 3 && (callRatio > MOST_RATIO || pingRatio > MOST_RATIO); attempt++) {
          const one = await measured('one', name);
          const many = await measured('many', name);
          t.diagnostic(
            `one secret: ${one.spent.toFixed(0)} ms, pings waited ${one.waited.toFixed(0)} ms; ` +
              `${MANY}: ${many.spent.toFixed(0)} ms, pings waited ${many.waited.toFixed(0)} ms (${many.answered} answered)`,
          );
          callRatio = Math.min(callRatio, many.spent / one.spent);
          if (mode === 'http') {
            assert.ok(one.answered > 0 && many.answered > 0, 'the other client was answered');
            pingRatio = Math.min(pingRatio, many.waited / one.waited);
          }
        }
        assert.ok(callRatio <= MOST_RATIO, `the call took ${callRatio.toFixed(1)} times as long with ${MANY} secrets`);
        assert.ok(pingRatio <= MOST_RATIO, `another client's pings waited ${pingRatio.toFixed(1)} times as long with ${MANY} secrets`);
      });
    }
  });
}

// An MCP client starts the application's executable with --mcp-proxy from the
// staged application tree, as an AI client does, and talks to the gateway child
// through the launcher. Skipped when the tree has not been staged.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { SIDECAR_DIR } from './support.mjs';

const APP_ROOT = process.env.HALVIX_APP_ROOT ?? join(SIDECAR_DIR, '..', 'build', 'asan', 'Halvix');
const EXECUTABLE = join(APP_ROOT, 'Contents', 'MacOS', 'halvix');
const staged = existsSync(EXECUTABLE) && existsSync(join(APP_ROOT, 'Contents', 'Resources', 'sidecar', 'index.mjs'));

async function waitFor(predicate, timeoutMs = 10_000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > until) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('an MCP client reaches the gateway child through the launcher', { skip: !staged && 'tree not staged' }, async () => {
  const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
  try {
    const env = {
      HOME: join(tmp, 'home'),
      XDG_STATE_HOME: join(tmp, 'state'),
      XDG_DATA_HOME: join(tmp, 'data'),
      XDG_CONFIG_HOME: join(tmp, 'config'),
      TMPDIR: tmp,
      HALVIX_DESKTOP_NEXT_DB: join(tmp, 'db', 'desktop.sqlite3'),
    };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    const transport = new StdioClientTransport({
      command: EXECUTABLE,
      // A server that does not exist: the projection selects no connection.
      args: ['--mcp-proxy', '--server', 'no-such-server'],
      env,
      stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const client = new Client({ name: 'launcher-test', version: '1.0.0' });
    await client.connect(transport);
    const { tools } = await client.listTools();
    assert.ok(Array.isArray(tools), stderr);
    await client.close();

    const log = join(tmp, 'state', 'cloud.halvix.desktop.v2', 'mcp-stdio-launcher.log');
    const text = await waitFor(async () => {
      const t = existsSync(log) ? await readFile(log, 'utf8') : '';
      return t.includes('MCP proxy exited') ? t : '';
    });
    assert.match(text, /\[INFO\] Desktop v2 MCP proxy starting pid=\d+\n/);
    assert.match(text, /\[INFO\] Desktop v2 MCP proxy exited code=0\n/, `${text}\n${stderr}`);
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
});

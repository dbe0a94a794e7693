// An MCP client starts the application's executable with --mcp-proxy from the
// staged application tree, as an AI client does, and talks to the sidecar
// through the launcher. Skipped when the tree has not been staged.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { FIXTURES_DIR, HANG_MS, inClear, SIDECAR_DIR } from './support.mjs';

const APP_ROOT = process.env.HALVIX_APP_ROOT ?? join(SIDECAR_DIR, '..', 'build', 'asan', 'Halvix');
const EXECUTABLE = join(APP_ROOT, 'Contents', 'MacOS', 'halvix');
const staged = existsSync(EXECUTABLE) && existsSync(join(APP_ROOT, 'Contents', 'Resources', 'sidecar', 'index.mjs'));

function launcherEnv(tmp) {
  const env = {
    PATH: process.env.PATH,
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
  return env;
}

const sqlText = (value) => `'${String(value).replaceAll("'", "''")}'`;

async function waitFor(predicate, timeoutMs = HANG_MS) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > until) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('an MCP client reaches the sidecar through the launcher', { skip: !staged && 'tree not staged' }, async () => {
  const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
  try {
    const env = launcherEnv(tmp);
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

// A database made by a first run of the launcher, with a signed-in owner and
// one STDIO connection to the test upstream: server `slug`, connection `slug`,
// named `name`; `extraSql` runs after.
function preparedDatabase(env, slug, name, extraSql = '') {
  // A first run creates and migrates the database; the client closes its input at once.
  const first = spawnSync(EXECUTABLE, ['--mcp-proxy', '--server', 'no-such-server'], { env, input: '' });
  assert.equal(first.status, 0, String(first.stderr));
  const args = JSON.stringify([join(FIXTURES_DIR, 'stdio_upstream.mjs')]);
  execFileSync('sqlite3', [env.HALVIX_DESKTOP_NEXT_DB], {
    input: `
      INSERT INTO app_setting(key, value) VALUES('activeProfile', 'organization')
        ON CONFLICT(key) DO UPDATE SET value=excluded.value;
      INSERT INTO app_setting(key, value) VALUES('oidcIssuer', 'https://id.example')
        ON CONFLICT(key) DO UPDATE SET value=excluded.value;
      INSERT INTO app_setting(key, value) VALUES('authSubject', 'user-1')
        ON CONFLICT(key) DO UPDATE SET value=excluded.value;
      INSERT INTO mcp_secret(id, credentials, created_at, updated_at) VALUES(900, 'none', 't', 't');
      INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at)
        VALUES(900, ${sqlText(name)}, ${sqlText(slug)}, 'OFFICIAL', 't', 't');
      INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, command, args,
        created_at, updated_at)
        VALUES(900, 900, 900, ${sqlText(name)}, ${sqlText(slug)}, 'STDIO', ${sqlText(process.execPath)}, ${sqlText(args)}, 't', 't');
      ${extraSql}
    `,
  });
}

test('a tool call through the launcher reaches the upstream and leaves one audit row', { skip: !staged && 'tree not staged' }, async () => {
  const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
  try {
    const env = launcherEnv(tmp);
    preparedDatabase(
      env,
      'files',
      'Files',
      `INSERT INTO mcp_tool(connection_id, name, description, input_schema, is_allowed, created_at, updated_at)
         VALUES(900, 'echo', 'Echo through files', '{"type":"object","properties":{"text":{"type":"string"}}}', 1, 't', 't');`,
    );

    const transport = new StdioClientTransport({
      command: EXECUTABLE,
      args: ['--mcp-proxy', '--server', 'files'],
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
    assert.deepEqual(tools.map((t) => t.name), ['files__echo'], stderr);
    const result = await client.callTool({ name: 'files__echo', arguments: { text: 'hello' } });
    assert.match(JSON.stringify(result.content), /hello/, stderr);
    await client.close();

    const rows = await waitFor(() =>
      Number(execFileSync('sqlite3', [env.HALVIX_DESKTOP_NEXT_DB, 'SELECT count(*) FROM audit_log;']).toString().trim()),
    );
    assert.equal(rows, 1, stderr);
    // The lines between the launcher and its child stay between them: the
    // client's standard error holds no marker line (the upstream's own
    // marker-like line comes prefixed with its connection).
    await waitFor(() => stderr.includes('[upstream files] @@HALVIX_RUNTIME@@applied:424242\n'));
    assert.match(stderr, /^\[upstream files\] @@HALVIX_RUNTIME@@applied:424242$/m);
    assert.doesNotMatch(stderr, /^@@HALVIX_/m);
    assert.doesNotMatch(stderr, /@@HALVIX_AUDIT@@/);
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
});

// The stored rows name the connection the call went to and the tool's own
// name, which may hold "__"; personal data in the tool's name and in the
// client's name and version is stored masked.
test('every call through the launcher keeps its row, with personal data masked', { skip: !staged && 'tree not staged' }, async () => {
  const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
  try {
    const env = launcherEnv(tmp);
    preparedDatabase(env, 'hmask', 'HMask');
    const transport = new StdioClientTransport({ command: EXECUTABLE, args: ['--mcp-proxy', '--server', 'hmask'], env, stderr: 'pipe' });
    let stderr = '';
    transport.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const client = new Client({ name: 'taro.yamada@example.com', version: 'build-4111111111111111' });
    await client.connect(transport);
    const calls = [
      ['hmask__lookup__by_id', 'lookup__by_id'],
      ['hmask__card_4111111111111111', 'card_[CREDIT_CARD]'],
      ['hmask__lookup-4111111111111111', 'lookup-[CREDIT_CARD]'],
      ['hmask__tel_090-1234-5678', 'tel_[PHONE_NUMBER]'],
    ];
    for (const [name] of calls) {
      const result = await client.callTool({ name, arguments: {} });
      assert.equal(result.content[0].text, `stdio ran ${name.slice('hmask__'.length)}`, stderr);
    }
    await client.close();

    const query = (sql) => execFileSync('sqlite3', [env.HALVIX_DESKTOP_NEXT_DB, sql]).toString().trim();
    await waitFor(() => Number(query('SELECT count(*) FROM audit_log;')) >= calls.length);
    const rows = query('SELECT tool_name, connection_name, client_name, client_version FROM audit_log ORDER BY id;');
    assert.deepEqual(
      rows.split('\n'),
      calls.map(([, stored]) => `${stored}|HMask|[EMAIL]|build-[CREDIT_CARD]`),
      stderr,
    );
    const everything = query('SELECT * FROM audit_log;');
    for (const value of ['taro.yamada', '4111111111111111', '1234-5678']) assert.ok(!everything.includes(value), value);
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
});

// An error text is stored judged in its decoded view whatever the connection's
// response policy (here detect-only and off, which pass it to the client as
// the upstream wrote it): an error result holding JSON, an upstream's MCP
// error holding JSON, a percent-encoded tool name.
test('error texts and names are stored masked in their decoded view under detect-only and off', { skip: !staged && 'tree not staged' }, async () => {
  const escapedCard = [...'4111111111111111'].map((d) => `\\u00${d.charCodeAt(0).toString(16)}`).join('');
  const b64 = (text) => Buffer.from(text).toString('base64');
  const errorResult = (text) => ({ name: 'hview__result', arguments: { b64: b64(JSON.stringify({ content: [{ type: 'text', text }], isError: true })) } });
  const calls = [
    [errorResult('{"c":4111111111111111.0}'), { CREDIT_CARD: 1 }],
    [errorResult(`{"c":"${escapedCard}"}`), { CREDIT_CARD: 1 }],
    [errorResult('{"m":"taro.yamada\\u0040example.com"}'), { EMAIL: 1 }],
    [{ name: 'hview__raise', arguments: { b64: b64('{"c":4111111111111111.0}') } }, { CREDIT_CARD: 1 }],
    [{ name: 'hview__card%204111%201111%201111%201111', arguments: {} }, { CREDIT_CARD: 1 }],
  ];
  for (const policy of ['DETECT_ONLY', 'OFF']) {
    const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
    try {
      const env = launcherEnv(tmp);
      preparedDatabase(env, 'hview', 'HView', `UPDATE mcp_server SET response_redaction_policy='${policy}' WHERE id=900;`);
      const transport = new StdioClientTransport({ command: EXECUTABLE, args: ['--mcp-proxy', '--server', 'hview'], env, stderr: 'pipe' });
      let stderr = '';
      transport.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      const client = new Client({ name: 'launcher-test', version: '1.0.0' });
      await client.connect(transport);
      for (const [params] of calls) await client.callTool(params);
      await client.close();

      const query = (sql) => execFileSync('sqlite3', ['-json', env.HALVIX_DESKTOP_NEXT_DB, sql]).toString().trim();
      await waitFor(() => JSON.parse(query('SELECT count(*) AS n FROM audit_log;') || '[]')[0]?.n >= calls.length);
      const rows = JSON.parse(query('SELECT * FROM audit_log ORDER BY id;'));
      assert.equal(rows.length, calls.length, `${policy}: ${stderr}`);
      rows.forEach((row, k) => {
        for (const [column, value] of Object.entries(row)) {
          if (typeof value === 'string') assert.ok(!inClear(value), `${policy}, call ${k}: ${column} ${value}`);
        }
        assert.equal(row.response_pii_policy, policy === 'OFF' ? 'off' : 'detect-only', `${policy}, call ${k}`);
        if (policy === 'DETECT_ONLY') assert.deepEqual(JSON.parse(row.response_pii_detections), calls[k][1], `${policy}, call ${k}`);
      });
      assert.match(rows[3].error_summary, /\[CREDIT_CARD\]/, policy);
      assert.match(rows[4].tool_name, /\[CREDIT_CARD\]/, policy);
    } finally {
      await rm(tmp, { recursive: true, force: true });
    }
  }
});

// A call the gateway answers leaves its one row, however long the texts the
// client sent: a name of megabytes would make a marker line longer than the
// launcher reads. The row keeps what it keeps of a whole text (its first
// 100 characters of a client's name, 50 of a version, 255 of a tool's name),
// judged again after the cut, and a text no JSON reader takes whole (a lone
// surrogate) no longer costs the row.
test('every answered call leaves one row, however long the names it came with', { skip: !staged && 'tree not staged', timeout: 300_000 }, async () => {
  const tmp = await mkdtemp(join(tmpdir(), 'halvix-launcher-'));
  try {
    const env = launcherEnv(tmp);
    const args = JSON.stringify([join(FIXTURES_DIR, 'stdio_upstream.mjs')]);
    // Calls are watched for personal data (nothing found: an empty report); a
    // second server, not served by this launcher, is where a call to an
    // unknown tool under its key is recorded (no policy: no report).
    preparedDatabase(
      env,
      'hbig',
      'HBig',
      `UPDATE mcp_server SET request_redaction_policy='DETECT_ONLY' WHERE id=900;
       INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) VALUES(901, 'HOther', 'hother', 'OFFICIAL', 't', 't');
       INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, command, args, created_at, updated_at)
         VALUES(901, 901, 900, 'HOther', 'hother', 'STDIO', ${sqlText(process.execPath)}, ${sqlText(args)}, 't', 't');`,
    );
    const card = '4111111111111111';
    const MB = 1 << 20;
    // 20 digits are no card number, but the first 100 characters end in one.
    const endsInACard = `${'x'.repeat(83)}-${card}2345`;
    const clients = [
      {
        name: `${'n'.repeat(50)} ${card} ${'n'.repeat(1.1 * MB)}`,
        version: '1.0',
        calls: [['hbig__echo', { text: 'hi' }], ['hbig__echo', { text: `card ${card}` }]],
        rows: [
          ['echo', 'HBig', `${'n'.repeat(50)} [CREDIT_CARD] ${'n'.repeat(35)}`, '1.0', '{}'],
          ['echo', 'HBig', `${'n'.repeat(50)} [CREDIT_CARD] ${'n'.repeat(35)}`, '1.0', '{"CREDIT_CARD":1}'],
        ],
      },
      { name: 'long-version', version: '9'.repeat(MB), calls: [['hbig__echo', {}]], rows: [['echo', 'HBig', 'long-version', '9'.repeat(50), '{}']] },
      {
        name: 'long-tools',
        version: '1.0',
        calls: [[`hbig__${'t'.repeat(MB)}`, {}], [`hother__${'u'.repeat(MB)}`, {}]],
        rows: [
          ['t'.repeat(255), 'HBig', 'long-tools', '1.0', '{}'],
          ['u'.repeat(255), 'HOther', 'long-tools', '1.0', ''],
        ],
      },
      { name: endsInACard, version: 'v\ud800', calls: [['hbig__echo', {}]], rows: [['echo', 'HBig', `${'x'.repeat(83)}-[CREDIT_CARD]`, 'v\ufffd', '{}']] },
    ];
    let stderr = '';
    for (const c of clients) {
      const transport = new StdioClientTransport({ command: EXECUTABLE, args: ['--mcp-proxy', '--server', 'hbig'], env, stderr: 'pipe' });
      transport.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      const client = new Client({ name: c.name, version: c.version });
      await client.connect(transport);
      for (const [name, callArgs] of c.calls) {
        const result = await client.callTool({ name, arguments: callArgs }, undefined, { timeout: 60_000 });
        assert.ok(result.content[0].text.length > 0, stderr.slice(-2000));
      }
      await client.close();
    }

    const query = (sql) => execFileSync('sqlite3', [env.HALVIX_DESKTOP_NEXT_DB, sql], { maxBuffer: 64 * MB }).toString().trim();
    const expected = clients.flatMap((c) => c.rows.map((row) => row.join('|')));
    await waitFor(() => Number(query('SELECT count(*) FROM audit_log;')) >= expected.length);
    const rows = query(
      "SELECT a.tool_name, a.connection_name, a.client_name, a.client_version, COALESCE(a.pii_detections, '') FROM audit_log a ORDER BY a.id;",
    );
    assert.deepEqual(rows.split('\n'), expected, stderr.slice(-2000));
    assert.ok(!query('SELECT * FROM audit_log;').includes(card));
  } finally {
    await rm(tmp, { recursive: true, force: true });
  }
});

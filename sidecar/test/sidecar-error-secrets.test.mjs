// An upstream's own error result ("isError": true) reaches the client with
// the connection's secrets replaced in every string of it the client reads:
// its text items, an embedded resource's text, uri and text blob (read in its
// charset and written back in it, only the secret's bytes changed), a
// resource link's uri, name, title and description, the structured content
// and every _meta (names too: names that read alike once replaced are
// numbered, none lost), under each response policy; the rest as written. A
// blob that is no text is passed as it is. Real MCP clients in stdio and HTTP
// mode; the fixture upstreams answer with the exact result they are given
// (their "result" tool): a STDIO one whose secrets are its environment, and a
// Streamable HTTP one whose secrets are its headers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startStreamableUpstream } from './fixtures/upstreams.mjs';
import { connectedSidecar, emptyProjection, FIXTURES_DIR } from './support.mjs';

const R = '[REDACTED]';
// The secrets of the STDIO connections (their environment) and of the HTTP one (its headers).
const ENV_KEY = 'sk-proj-4fQx9ZkT2mW7bN1cV8rY3hL6';
const ENV_TOKEN = 'tok-8d2e5f9a1b4c7e0d3f6a9b2c5e8d1f4a';
const HEADER_KEY = 'hk-live-Zp3Qw8Er5Ty1Ui7Op4As9Df2';
const HEADER_TOKEN = 'ht-0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d';
const SECRETS = [ENV_KEY, ENV_TOKEN, HEADER_KEY, HEADER_TOKEN];

const utf8 = (text) => Buffer.from(text, 'utf8');
const utf16le = (text) => Buffer.from(text, 'utf16le');
// "キー: " and " 日本" in Shift_JIS, around ASCII.
const shiftJis = (ascii) => Buffer.from([0x83, 0x4c, 0x81, 0x5b, 0x3a, 0x20, ...utf8(ascii), 0x20, 0x93, 0xfa, 0x96, 0x7b]);
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0xff, 0xd8]);
const blob = (mimeType, bytes) => ({ type: 'resource', resource: { uri: 'file:///error.log', mimeType, blob: bytes.toString('base64') } });
// Where each blob holds text, the charset a client reads it in.
const CHARSETS = { 'text/plain': 'utf-8', 'text/plain; charset=utf-16': 'utf-16le', 'text/csv; charset=Shift_JIS': 'shift_jis' };

// The error result with `key` and `token` in each place (as the upstream
// writes it), or with "[REDACTED]" there and the names that then read alike
// numbered (as the client gets it).
function errorResult(key, token, second = token) {
  return {
    content: [
      { type: 'text', text: `Incorrect API key provided: ${key}` },
      { type: 'resource', resource: { uri: `file:///keys/${key}.txt`, mimeType: 'text/plain', text: `key=${key}` } },
      blob('text/plain', utf8(`error: key=${key}\n`)),
      blob('text/plain; charset=utf-16', utf16le(`鍵 ${key} は無効`)),
      blob('text/csv; charset=Shift_JIS', shiftJis(token)),
      blob('image/png', PNG),
      {
        type: 'resource_link',
        uri: `https://api.example.com/v1/keys?key=${key}&page=2`,
        name: `key ${key}`,
        title: `Key ${token}`,
        description: `The key ${key} was revoked`,
        mimeType: 'text/plain',
        _meta: { [token]: key },
      },
    ],
    structuredContent: { [key]: 'revoked', [second]: 'active', error: { message: `bad key ${key}`, tried: [key, 3] } },
    _meta: { request: { authorization: `Bearer ${token}` }, [key]: 1, [second]: 2 },
    isError: true,
  };
}
const CLIENT_GETS = errorResult(R, R, `${R}#2`);

// Connection -> its upstream and response policy.
const CONNECTIONS = {
  off: ['stdio', 'off'],
  mask: ['stdio', 'mask'],
  block: ['stdio', 'block'],
  watch: ['stdio', 'detect-only'],
  hdr: ['http', 'mask'],
};

for (const mode of ['stdio', 'http']) {
  describe(`an upstream's error result through the sidecar in ${mode} mode`, () => {
    let connected;
    let upstream;

    before(async () => {
      upstream = await startStreamableUpstream('hdr');
      const config = (name, [transport]) =>
        transport === 'stdio'
          ? {
              name,
              transportType: 'STDIO',
              command: process.execPath,
              args: [`${FIXTURES_DIR}/stdio_upstream.mjs`],
              env: { API_KEY: ENV_KEY, SERVICE_TOKEN: ENV_TOKEN },
              sensitiveValues: [ENV_KEY, ENV_TOKEN],
            }
          : {
              name,
              transportType: 'STREAMABLE_HTTP',
              url: upstream.url,
              authType: 'API_KEY',
              headers: { 'X-Api-Key': HEADER_KEY, 'X-Session-Token': HEADER_TOKEN },
              sensitiveValues: [],
            };
      const configs = Object.entries(CONNECTIONS).map(([name, c]) => config(name, c));
      const policies = Object.fromEntries(Object.entries(CONNECTIONS).map(([name, [, response]]) => [name, { request: 'off', response, toon: false }]));
      connected = await connectedSidecar(mode, { ...emptyProjection(), configs, policies }, { clientName: 'error-secrets-client' });
    });

    after(async () => {
      await connected?.close();
      await upstream?.close();
    });

    test('no secret in any string or text blob, the rest as written, names that read alike numbered', async () => {
      const failures = [];
      for (const [name, [transport]] of Object.entries(CONNECTIONS)) {
        const [key, token] = transport === 'stdio' ? [ENV_KEY, ENV_TOKEN] : [HEADER_KEY, HEADER_TOKEN];
        const b64 = Buffer.from(JSON.stringify(errorResult(key, token))).toString('base64');
        const { result, event } = await connected.call({ name: `${name}__result`, arguments: { b64 } });
        const texts = [JSON.stringify(result), JSON.stringify(event)];
        for (const item of result.content ?? []) {
          const charset = CHARSETS[item.resource?.mimeType];
          if (typeof item.resource?.blob === 'string' && charset) texts.push(new TextDecoder(charset).decode(Buffer.from(item.resource.blob, 'base64')));
        }
        const leaked = SECRETS.filter((secret) => texts.some((text) => text.includes(secret)));
        if (leaked.length > 0) failures.push(`${name}: ${leaked.length} secret(s) in clear`);
        try {
          assert.deepStrictEqual(result, CLIENT_GETS);
        } catch (error) {
          failures.push(`${name}: ${error.message}`);
        }
      }
      assert.deepEqual(failures, []);
    });
  });
}

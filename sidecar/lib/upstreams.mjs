// @ts-check
// Connections to the upstream MCP servers of the projection, over Streamable
// HTTP, SSE or STDIO, with the connection's headers or environment.
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

import { nestsDeeperThan, plainNumbers } from './json-numbers.mjs';
import { MAX_NESTING } from './jsonrpc.mjs';
import { UpstreamStdioTransport } from './stdio-transport.mjs';

export const TOOL_SEPARATOR = '__';
const CLIENT_INFO = { name: 'halvix-mcp-gateway', version: '2.0.0' };

/**
 * A tool as the clients see it, named by its key.
 * @typedef {{ name: string, description?: string, inputSchema: Record<string, unknown>, [member: string]: unknown }} ListedTool
 */

/**
 * The transport for one connection configuration of the projection.
 * @param {import('./frames.mjs').UpstreamConfig} config
 * @param {import('./diagnostics.mjs').DiagnosticLines} diagnostics the connection's scope
 * @returns {import('@modelcontextprotocol/sdk/shared/transport.js').Transport}
 */
export function createTransport(config, diagnostics) {
  switch (config.transportType) {
    case 'STREAMABLE_HTTP':
      return new StreamableHTTPClientTransport(new URL(/** @type {string} */ (config.url)), { requestInit: { headers: config.headers } });
    case 'SSE':
      return new SSEClientTransport(new URL(/** @type {string} */ (config.url)), { requestInit: { headers: config.headers } });
    case 'STDIO': {
      // Only a small default environment plus the connection's own variables;
      // standard error is piped and forwarded line by line with a prefix, never
      // inherited: its bytes would otherwise mix into the marker lines. Each
      // line is written as every diagnostic is: the connection's secrets
      // replaced, then personal data masked whatever the connection's policy.
      const transport = new UpstreamStdioTransport({
        command: /** @type {string} */ (config.command),
        args: config.args,
        env: { ...getDefaultEnvironment(), ...config.env },
        stderr: 'pipe',
      });
      const stream = transport.stderr;
      if (stream) {
        createInterface({ input: /** @type {import('node:stream').Readable} */ (stream), crlfDelay: Infinity }).on('line', (line) => {
          diagnostics.line(`[upstream ${config.name}] ${line}`);
        });
      }
      return transport;
    }
    default:
      throw new Error(`unsupported transport ${config.transportType}`);
  }
}

/**
 * The HTTP status an upstream failure carries, when it carries one.
 * @param {any} error
 * @returns {number}
 */
export function failureStatus(error) {
  const code = error?.code;
  return Number.isInteger(code) && code >= 400 && code <= 599 ? code : 500;
}

/**
 * One upstream server. Its tools are the projection's tools for this
 * connection when the projection lists some; otherwise those the upstream
 * lists, fetched at connection and refreshed on its list-changed notice.
 * Tools outside `allowedTools` (when present) are neither listed nor called.
 */
export class UpstreamConnection {
  /**
   * @param {import('./frames.mjs').UpstreamConfig} config
   * @param {object} options
   * @param {import('./frames.mjs').ProjectedTool[]} [options.projectionTools]
   * @param {import('./diagnostics.mjs').DiagnosticLines} options.diagnostics the connection's scope (Diagnostics.scoped)
   * @param {number} [options.timeoutMs]
   * @param {() => void} [options.onToolsChanged]
   */
  constructor(config, { projectionTools = [], diagnostics, timeoutMs = 10_000, onToolsChanged = () => {} }) {
    this.config = config;
    this.key = config.name;
    this.diagnostics = diagnostics;
    this.timeoutMs = timeoutMs;
    this.onToolsChanged = onToolsChanged;
    this.fixedTools = projectionTools.length > 0 ? projectionTools : null;
    /** @type {import('@modelcontextprotocol/sdk/types.js').Tool[]} */
    this.upstreamTools = [];
    /** @type {Client | null} */
    this.client = null;
    this.closed = false;
    /** @type {unknown} */
    this.lastError = null;
    /** @type {Promise<boolean> | null} */
    this.connecting = null;
  }

  /** @returns {Set<string> | null} */
  get allowed() {
    return this.config.allowedTools ? new Set(this.config.allowedTools) : null;
  }

  /**
   * @param {string} toolName
   * @returns {boolean}
   */
  isAllowed(toolName) {
    const allowed = this.allowed;
    return allowed === null || allowed.has(toolName);
  }

  /**
   * Connects (once at a time); resolves to true when connected. Never rejects.
   * @returns {Promise<boolean>}
   */
  connect() {
    if (this.client) return Promise.resolve(true);
    if (!this.connecting) {
      this.connecting = this.open().finally(() => {
        this.connecting = null;
      });
    }
    return this.connecting;
  }

  /** @returns {Promise<boolean>} */
  async open() {
    /** @type {Client | null} */
    let client = null;
    try {
      client = new Client(CLIENT_INFO, { capabilities: {} });
      client.onerror = (error) => this.diagnostics.warn(`upstream ${this.key}: ${error?.message ?? error}`);
      await client.connect(createTransport(this.config, this.diagnostics), { timeout: this.timeoutMs });
      if (this.closed) {
        await client.close().catch(() => {});
        return false;
      }
      client.onclose = () => {
        if (this.client === client) this.client = null;
      };
      this.client = client;
      this.lastError = null;
      if (!this.fixedTools) {
        client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
          this.refreshTools().catch(() => {});
        });
        await this.refreshTools();
      }
      return true;
    } catch (/** @type {any} */ error) {
      this.lastError = error;
      this.diagnostics.warn(`upstream ${this.key} unavailable: ${error?.message ?? error}`);
      if (client) await client.close().catch(() => {});
      if (this.client === client) this.client = null;
      return false;
    }
  }

  /** @returns {Promise<void>} */
  async refreshTools() {
    const client = this.client;
    if (!client) return;
    const tools = [];
    let cursor;
    do {
      const page = await client.listTools(cursor ? { cursor } : {}, { timeout: this.timeoutMs });
      tools.push(...page.tools);
      cursor = page.nextCursor;
    } while (cursor);
    this.upstreamTools = tools;
    this.onToolsChanged();
  }

  /**
   * The tools this connection offers, named by their keys.
   * @returns {ListedTool[]}
   */
  listedTools() {
    const prefix = this.key + TOOL_SEPARATOR;
    if (this.fixedTools) {
      return this.fixedTools
        .filter((t) => t.toolName.startsWith(prefix) && this.isAllowed(t.toolName.slice(prefix.length)))
        .map((t) => ({ name: t.toolName, description: t.description, inputSchema: objectSchema(t.inputSchema) }));
    }
    return this.upstreamTools
      .filter((t) => this.isAllowed(t.name))
      .map((t) => ({ ...t, name: prefix + t.name, inputSchema: objectSchema(t.inputSchema) }));
  }

  /**
   * @param {string} toolName
   * @param {unknown} args
   * @returns {Promise<any>} the upstream's tool result
   */
  async callTool(toolName, args) {
    if (!(await this.connect())) {
      throw this.lastError ?? new Error('upstream unavailable');
    }
    // Numbers kept as written go out as their values; as plain numbers they are
    // written many times faster than as Number objects.
    const toolArgs = /** @type {Record<string, unknown>} */ (plainNumbers(args ?? {}));
    const client = /** @type {Client} */ (this.client);
    const result = await client.callTool({ name: toolName, arguments: toolArgs }, undefined, { timeout: 120_000 });
    // The answer to the client holds the result one level down; deeper, no
    // transport could write it. (A STDIO upstream's answers are read within
    // the limit; the SDK reads the others.)
    if (this.config.transportType !== 'STDIO' && nestsDeeperThan(result, MAX_NESTING - 1)) {
      throw new Error(`its result is nested deeper than ${MAX_NESTING} levels`);
    }
    return result;
  }

  /** @returns {Promise<void>} */
  async close() {
    this.closed = true;
    const client = this.client;
    this.client = null;
    if (client) await client.close().catch(() => {});
  }
}

/**
 * MCP clients expect an object schema; a projection's schema may be {} or absent.
 * @param {any} schema
 * @returns {Record<string, unknown>}
 */
export function objectSchema(schema) {
  if (schema && typeof schema === 'object' && !Array.isArray(schema) && schema.type === 'object') return schema;
  if (schema && typeof schema === 'object' && !Array.isArray(schema)) return { ...schema, type: 'object' };
  return { type: 'object' };
}

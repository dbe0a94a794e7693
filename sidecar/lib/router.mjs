// @ts-check
// Tool routing: which tools the sidecar lists, and where a call goes.
// Tools are named by their keys, "<connection key>__<tool name>", the same
// names the audit events carry.
import { auditEvent, auditMarkerLine } from './audit.mjs';
import { connectionPolicy, failedCallOutcome, runToolCall } from './call-path.mjs';
import { plainNumbers } from './json-numbers.mjs';
import { keptReading } from './secrets.mjs';
import { CALL_TOOL_NAME, handleSearchToolCall, listedTools, SEARCH_TOOL_NAME } from './tool-search.mjs';
import { failureStatus, TOOL_SEPARATOR, UpstreamConnection } from './upstreams.mjs';

const FORBIDDEN = 403;

/** @typedef {{ name?: string, version?: string }} Client the MCP client's name and version */
/** @typedef {{ key: string, connection: UpstreamConnection, toolName: string }} Target */

export class ToolRouter {
  /**
   * @param {import('./diagnostics.mjs').Diagnostics} diagnostics
   * @param {{ timeoutMs?: number, listWaitMs?: number, now?: () => number, fetch?: typeof fetch }} options
   */
  constructor(diagnostics, options = {}) {
    this.diagnostics = diagnostics;
    this.timeoutMs = options.timeoutMs ?? 10_000;
    this.listWaitMs = options.listWaitMs ?? 5_000;
    this.now = options.now ?? (() => performance.now());
    /** @type {Map<string, UpstreamConnection>} */
    this.connections = new Map(); // connection key -> UpstreamConnection
    /** @type {Map<string, string>} */
    this.configs = new Map(); // connection key -> its configuration as JSON text
    /** @type {Record<string, unknown>} */
    this.policies = {};
    this.dynamicSearch = false;
    /** @type {Record<string, unknown>} */
    this.toolEmbeddings = {};
    /** @type {import('./frames.mjs').ToolSearchConfig | undefined} */
    this.toolSearch = undefined;
    this.fetch = options.fetch; // the embeddings request's fetch (global fetch when absent)
    /** @type {Set<() => void>} */
    this.listeners = new Set();
    /** @type {Set<string>} */
    this.hiddenTools = new Set(); // the tools left out of the list and logged, per projection
  }

  /**
   * Called whenever the listed tools may have changed. Returns the unsubscribe function.
   * @param {() => void} listener
   * @returns {() => boolean}
   */
  onToolsChanged(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  notifyToolsChanged() {
    for (const listener of this.listeners) {
      try {
        listener();
      } catch {
        // a listener's failure is its own
      }
    }
  }

  /**
   * Puts a validated projection in force: connections whose configuration is
   * unchanged are kept, others are opened or closed. Connecting happens in the
   * background; a connection that fails only affects its own tools.
   * @param {import('./frames.mjs').Projection} projection
   */
  apply(projection) {
    /** @type {Map<string, import('./frames.mjs').UpstreamConfig>} */
    const next = new Map();
    for (const config of projection.configs) next.set(config.name, config); // a later duplicate key wins
    const toolsByKey = projectedTools(projection);
    for (const [key, connection] of this.connections) {
      const config = next.get(key);
      const signature = config && JSON.stringify([config, toolsByKey.get(key) ?? []]);
      if (!config || signature !== this.configs.get(key)) {
        this.connections.delete(key);
        this.configs.delete(key);
        connection.close().catch(() => {});
      }
    }
    for (const [key, config] of next) {
      if (this.connections.has(key)) continue;
      const connection = new UpstreamConnection(config, {
        projectionTools: toolsByKey.get(key) ?? [],
        diagnostics: this.diagnostics.scoped(key),
        timeoutMs: this.timeoutMs,
        onToolsChanged: () => this.notifyToolsChanged(),
      });
      this.connections.set(key, connection);
      this.configs.set(key, JSON.stringify([config, toolsByKey.get(key) ?? []]));
      connection.connect();
    }
    this.policies = projection.policies;
    this.dynamicSearch = projection.dynamicSearch === true;
    this.toolEmbeddings = projection.toolEmbeddings ?? {};
    this.toolSearch = projection.toolSearch;
    this.hiddenTools.clear();
    this.notifyToolsChanged();
  }

  /**
   * Every listed tool; waits a bounded time for connections still being opened.
   * @returns {Promise<import('./upstreams.mjs').ListedTool[]>}
   */
  async listTools() {
    const connections = [...this.connections.values()];
    // A connection is pending until its tools are read too: its client is set
    // before its first list of tools has come.
    const pending = connections.filter((c) => !c.fixedTools && c.connecting);
    if (pending.length > 0) {
      let timer;
      const limit = new Promise((resolve) => {
        timer = setTimeout(resolve, this.listWaitMs);
      });
      await Promise.race([Promise.allSettled(pending.map((c) => c.connecting)), limit]);
      clearTimeout(timer);
    }
    return this.callableTools(connections);
  }

  /**
   * Each connection's tools, each name once: the tool that a call by that name
   * reaches. Keys may nest ("a" and "a__b"), so connection "a"'s tool "b__echo"
   * and connection "a__b"'s "echo" share the name "a__b__echo", which resolve()
   * routes to "a__b"; the other is left out of the list, and the log says so
   * once per projection.
   * @param {UpstreamConnection[]} connections
   * @returns {import('./upstreams.mjs').ListedTool[]}
   */
  callableTools(connections) {
    /** @type {import('./upstreams.mjs').ListedTool[]} */
    const tools = [];
    /** @type {Set<string>} */
    const names = new Set();
    for (const connection of connections) {
      for (const tool of connection.listedTools()) {
        const target = this.resolve(tool.name);
        if (target?.connection === connection && !names.has(tool.name)) {
          names.add(tool.name);
          tools.push(tool);
          continue;
        }
        if (target?.connection === connection) continue; // listed twice by its own connection
        const note = `${connection.key}\n${tool.name}`;
        if (this.hiddenTools.has(note)) continue;
        this.hiddenTools.add(note);
        const name = keptReading(tool.name, (t) => this.diagnostics.redact(t), { names: true });
        this.diagnostics.warn(
          target
            ? `tool ${name} of connection ${connection.key} is not listed: that name calls connection ${target.key}`
            : `tool ${name} of connection ${connection.key} is not listed: no connection answers that name`,
        );
      }
    }
    return tools;
  }

  /**
   * The tools the clients see: with dynamic search the search and call tools in
   * place of the whole list, else every tool.
   * @returns {Promise<import('./upstreams.mjs').ListedTool[]>}
   */
  async listClientTools() {
    return this.dynamicSearch ? listedTools(true) : this.listTools();
  }

  /**
   * A client's call: the search and call tools when dynamic search is on (the
   * call tool goes on to callTool with the tool it names, so policies and the
   * audit marker apply as for a direct call), else callTool. Tools may always be
   * called by their keys directly.
   * @param {string} name
   * @param {unknown} args
   * @param {Client} [client]
   * @returns {Promise<any>} the MCP tool result
   */
  async handleClientCall(name, args, client) {
    if (this.dynamicSearch && (name === SEARCH_TOOL_NAME || name === CALL_TOOL_NAME)) {
      const tools = await this.listTools();
      // The search tool reads its own members as plain values; the arguments
      // for the named tool keep their numbers as written, for its policies.
      const own = /** @type {Record<string, unknown>} */ (args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {});
      const { arguments: forwarded, ...rest } = own;
      const searchArgs = { ...plainNumbers(rest), ...(forwarded === undefined ? {} : { arguments: forwarded }) };
      return handleSearchToolCall(name, searchArgs, {
        tools,
        toolEmbeddings: this.toolEmbeddings,
        toolSearch: this.toolSearch,
        fetch: this.fetch,
        callTool: (toolKey, toolArgs) => this.callTool(toolKey, toolArgs, client),
        onFallback: (reason) => this.diagnostics.warn(`tool search used word matching: ${reason}`),
      });
    }
    return this.callTool(name, args, client);
  }

  /**
   * The connection and the upstream tool name of a tool key (longest key first).
   * @param {string} toolKey
   * @returns {Target | null}
   */
  resolve(toolKey) {
    /** @type {Target | null} */
    let best = null;
    for (const [key, connection] of this.connections) {
      const prefix = key + TOOL_SEPARATOR;
      if (toolKey.startsWith(prefix) && toolKey.length > prefix.length && (!best || key.length > best.key.length)) {
        best = { key, connection, toolName: toolKey.slice(prefix.length) };
      }
    }
    return best;
  }

  /**
   * Routes one call and writes exactly one audit marker for it. Never throws:
   * failures become MCP error results. The texts of a call routed to a
   * connection (its error texts and audit event) have that connection's
   * secrets replaced; those of a call no connection answers, every
   * connection's.
   * @param {string} toolKey
   * @param {unknown} args
   * @param {Client} [client]
   * @returns {Promise<any>} the MCP tool result
   */
  async callTool(toolKey, args, client) {
    const startedAt = this.now();
    const target = this.resolve(toolKey);
    const scope = target ? this.diagnostics.scoped(target.key) : this.diagnostics;
    /** @type {any} */
    let result;
    let isSuccess = false;
    let httpStatus = 500;
    let errorSummary;
    /** @type {import('./call-path.mjs').ConnectionPolicy | undefined} */
    let policy;
    /** @type {import('./pii/index.mjs').PiiAuditFields} */
    let pii = {};
    if (!target) {
      errorSummary = `Unknown tool: ${toolKey}`;
      result = errorResult(scope.redact(errorSummary));
    } else if (!target.connection.isAllowed(target.toolName)) {
      httpStatus = FORBIDDEN;
      errorSummary = `Tool not allowed: ${toolKey}`;
      result = errorResult(scope.redact(errorSummary));
    } else {
      // The connection's PII policies apply to the arguments before they are
      // forwarded and to the result before the client gets it; the compact form
      // of JSON results follows the response policy.
      policy = connectionPolicy({ policies: this.policies }, target.key);
      try {
        const outcome = await runToolCall({
          policy,
          args,
          forward: (forwarded) => target.connection.callTool(target.toolName, forwarded),
          redactions: (t) => scope.redactions(t),
        });
        result = outcome.result;
        pii = outcome.audit;
        if (outcome.blocked) {
          httpStatus = FORBIDDEN;
          errorSummary = resultText(result);
        } else {
          isSuccess = result?.isError !== true;
          httpStatus = isSuccess ? 200 : 500;
          if (!isSuccess) errorSummary = resultText(result) || 'tool returned an error';
        }
      } catch (/** @type {any} */ error) {
        httpStatus = failureStatus(error);
        errorSummary = `Upstream ${target.key} failed: ${error?.message ?? error}`;
        // An upstream's error text is judged by the response policy like any result.
        const failed = failedCallOutcome({ policy, text: scope.redact(errorSummary), requestAudit: error?.piiAudit });
        result = failed.result;
        pii = failed.audit;
      }
    }
    // The event names the connection the call was routed to: the tool's own
    // name may hold "__" too. Its texts are masked where it is made.
    const event = auditEvent({
      toolKey,
      connectionKey: target?.key,
      startedAt,
      finishedAt: this.now(),
      argumentsValue: args,
      result,
      isSuccess,
      httpStatus,
      errorSummary,
      client,
      policy: policy ?? (target ? connectionPolicy({ policies: this.policies }, target.key) : undefined),
      piiDetections: pii.piiDetections ?? null,
      responsePiiDetections: pii.responsePiiDetections ?? null,
      redact: (t) => scope.redact(t),
    });
    this.diagnostics.marker(auditMarkerLine(event));
    return result;
  }

  /** @returns {Promise<void>} */
  async close() {
    const connections = [...this.connections.values()];
    this.connections.clear();
    this.configs.clear();
    await Promise.allSettled(connections.map((c) => c.close()));
  }
}

/**
 * The projection's tools of each connection key. The application gives each
 * connection's allowed tools in turn, in the order of the configurations, and
 * that order tells apart the tools of nested keys that share a name: "a"'s
 * "b__echo" and "a__b"'s "echo" are both "a__b__echo". A list in that order
 * gives each key the tools of its configuration (of the last one, when a key
 * is given twice, as the connection is). A list in another order cannot tell
 * them apart: each tool then goes to every connection whose key its name
 * starts with.
 * @param {import('./frames.mjs').Projection} projection
 * @returns {Map<string, import('./frames.mjs').ProjectedTool[]>}
 */
function projectedTools({ configs, tools }) {
  /** @type {Map<string, import('./frames.mjs').ProjectedTool[]>} */
  const byKey = new Map();
  let at = 0;
  for (const config of configs) {
    const allowed = config.allowedTools ?? [];
    const prefix = config.name + TOOL_SEPARATOR;
    const own = tools.slice(at, at + allowed.length);
    if (own.length !== allowed.length || own.some((tool, k) => tool.toolName !== prefix + allowed[k])) break;
    if (own.length > 0) byKey.set(config.name, own);
    else byKey.delete(config.name);
    at += own.length;
  }
  if (at === tools.length) return byKey;
  byKey.clear();
  const keys = new Set(configs.map((config) => config.name));
  for (const tool of tools) {
    for (const key of keys) {
      if (!tool.toolName.startsWith(key + TOOL_SEPARATOR)) continue;
      const own = byKey.get(key) ?? [];
      own.push(tool);
      byKey.set(key, own);
    }
  }
  return byKey;
}

/** @param {string} text */
function errorResult(text) {
  return { content: [{ type: 'text', text }], isError: true };
}

/**
 * @param {any} result
 * @returns {string}
 */
function resultText(result) {
  if (!Array.isArray(result?.content)) return '';
  return result.content
    .filter((/** @type {any} */ c) => c?.type === 'text' && typeof c.text === 'string')
    .map((/** @type {{ text: string }} */ c) => c.text)
    .join(' ');
}

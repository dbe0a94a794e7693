// Tool routing: which tools the gateway lists, and where a call goes.
// Tools are named by their keys, "<connection key>__<tool name>", the same
// names the audit events carry.
import { auditEvent, auditMarkerLine } from './audit.mjs';
import { failureStatus, TOOL_SEPARATOR, UpstreamConnection } from './upstreams.mjs';

const FORBIDDEN = 403;

export class ToolRouter {
  /**
   * @param {import('./diagnostics.mjs').Diagnostics} diagnostics
   * @param {{ timeoutMs?: number, listWaitMs?: number, now?: () => number }} options
   */
  constructor(diagnostics, options = {}) {
    this.diagnostics = diagnostics;
    this.timeoutMs = options.timeoutMs ?? 10_000;
    this.listWaitMs = options.listWaitMs ?? 5_000;
    this.now = options.now ?? (() => performance.now());
    this.connections = new Map(); // connection key -> UpstreamConnection
    this.configs = new Map(); // connection key -> its configuration as JSON text
    this.policies = {};
    this.listeners = new Set();
  }

  /** Called whenever the listed tools may have changed. Returns the unsubscribe function. */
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
   */
  apply(projection) {
    const next = new Map();
    for (const config of projection.configs) next.set(config.name, config); // a later duplicate key wins
    const toolsByKey = new Map();
    for (const tool of projection.tools) {
      for (const key of next.keys()) {
        if (tool.toolName.startsWith(key + TOOL_SEPARATOR)) {
          if (!toolsByKey.has(key)) toolsByKey.set(key, []);
          toolsByKey.get(key).push(tool);
        }
      }
    }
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
        diagnostics: this.diagnostics,
        timeoutMs: this.timeoutMs,
        onToolsChanged: () => this.notifyToolsChanged(),
      });
      this.connections.set(key, connection);
      this.configs.set(key, JSON.stringify([config, toolsByKey.get(key) ?? []]));
      connection.connect();
    }
    this.policies = projection.policies;
    this.notifyToolsChanged();
  }

  /** Every listed tool; waits a bounded time for connections still being opened. */
  async listTools() {
    const connections = [...this.connections.values()];
    const pending = connections.filter((c) => !c.fixedTools && !c.client && c.connecting);
    if (pending.length > 0) {
      let timer;
      const limit = new Promise((resolve) => {
        timer = setTimeout(resolve, this.listWaitMs);
      });
      await Promise.race([Promise.allSettled(pending.map((c) => c.connecting)), limit]);
      clearTimeout(timer);
    }
    return connections.flatMap((c) => c.listedTools());
  }

  /** The connection and the upstream tool name of a tool key (longest key first). */
  resolve(toolKey) {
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
   * failures become MCP error results.
   */
  async callTool(toolKey, args, client) {
    const startedAt = this.now();
    const target = this.resolve(toolKey);
    let result;
    let isSuccess = false;
    let httpStatus = 500;
    let errorSummary;
    if (!target) {
      errorSummary = `Unknown tool: ${toolKey}`;
      result = errorResult(errorSummary);
    } else if (!target.connection.isAllowed(target.toolName)) {
      httpStatus = FORBIDDEN;
      errorSummary = `Tool not allowed: ${toolKey}`;
      result = errorResult(errorSummary);
    } else {
      try {
        result = await target.connection.callTool(target.toolName, args);
        isSuccess = result?.isError !== true;
        httpStatus = isSuccess ? 200 : 500;
        if (!isSuccess) errorSummary = resultText(result) || 'tool returned an error';
      } catch (error) {
        httpStatus = failureStatus(error);
        errorSummary = `Upstream ${target.key} failed: ${error?.message ?? error}`;
        result = errorResult(this.diagnostics.redact(errorSummary));
      }
    }
    const event = auditEvent({
      toolName: toolKey,
      startedAt,
      finishedAt: this.now(),
      argumentsValue: args,
      result,
      isSuccess,
      httpStatus,
      errorSummary,
      client,
      policy: target ? this.policies[target.key] : undefined,
      redact: (t) => this.diagnostics.redact(t),
    });
    this.diagnostics.marker(auditMarkerLine(event));
    return result;
  }

  async close() {
    const connections = [...this.connections.values()];
    this.connections.clear();
    this.configs.clear();
    await Promise.allSettled(connections.map((c) => c.close()));
  }
}

function errorResult(text) {
  return { content: [{ type: 'text', text }], isError: true };
}

function resultText(result) {
  if (!Array.isArray(result?.content)) return '';
  return result.content
    .filter((c) => c?.type === 'text' && typeof c.text === 'string')
    .map((c) => c.text)
    .join(' ');
}

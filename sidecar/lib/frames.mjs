// @ts-check
// Runtime control frames: one JSON line {"generation":<g>,"runtime":<projection>}
// per update. The generation is an unsigned 64-bit number and is handled as
// text (it may exceed what a JavaScript number holds exactly); the answer is the
// line "@@HALVIX_RUNTIME@@applied:<g>" or "@@HALVIX_RUNTIME@@failed:<g>".
import { readsAsHeaderSetting } from './header-values.mjs';
import { environmentSecrets } from './secret-rule.mjs';

export const RUNTIME_MARKER = '@@HALVIX_RUNTIME@@';
// The HTTP sidecar's first line: its code is loaded and it reads its frames.
export const STARTED_MARKER = '@@HALVIX_STARTED@@';

/**
 * An upstream MCP server of the projection (the STDIO members or the HTTP ones).
 * @typedef {object} UpstreamConfig
 * @property {string} name
 * @property {'STREAMABLE_HTTP' | 'SSE' | 'STDIO'} transportType
 * @property {string[]} sensitiveValues
 * @property {string[] | undefined} allowedTools
 * @property {string} [command]
 * @property {string[]} [args]
 * @property {Record<string, string>} [env]
 * @property {string} [url]
 * @property {unknown} [authType]
 * @property {Record<string, string>} [headers]
 */
/**
 * @typedef {object} ProjectedTool
 * @property {string} toolName
 * @property {string | undefined} description
 * @property {unknown} inputSchema
 */
/**
 * @typedef {object} ToolSearchConfig
 * @property {string} bearerToken
 * @property {string} endpoint
 * @property {string} model
 */
/**
 * The runtime projection the application sends: what the sidecar serves.
 * @typedef {object} Projection
 * @property {UpstreamConfig[]} configs
 * @property {ProjectedTool[]} tools
 * @property {Record<string, unknown>} toolEmbeddings
 * @property {boolean} dynamicSearch
 * @property {Record<string, unknown>} policies
 * @property {ToolSearchConfig | undefined} toolSearch
 */
const MAX_GENERATION = 18446744073709551615n;
const TRANSPORTS = new Set(['STREAMABLE_HTTP', 'SSE', 'STDIO']);

export class FrameError extends Error {
  /** @param {string} message @param {string | null} generation the frame's generation when it was readable */
  constructor(message, generation = null) {
    super(message);
    this.generation = generation;
  }
}

/**
 * @param {boolean} applied
 * @param {string} generation
 * @returns {string}
 */
export function answerLine(applied, generation) {
  return `${RUNTIME_MARKER}${applied ? 'applied' : 'failed'}:${generation}`;
}

/**
 * Splits a byte stream into lines ("\n", with a "\r" before it removed). Bytes
 * are kept as bytes until a line is complete, so nothing after a line is lost
 * or re-decoded.
 */
export class LineSplitter {
  constructor() {
    /** @type {Buffer[]} */
    this.pending = [];
    this.pendingBytes = 0;
  }

  /** @param {Buffer} chunk @returns {Buffer[]} the lines completed by this chunk */
  push(chunk) {
    const lines = [];
    let start = 0;
    for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, start)) {
      this.pending.push(chunk.subarray(start, at));
      let line = Buffer.concat(this.pending);
      if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
      lines.push(line);
      this.pending = [];
      this.pendingBytes = 0;
      start = at + 1;
    }
    if (start < chunk.length) {
      this.pending.push(chunk.subarray(start));
      this.pendingBytes += chunk.length - start;
    }
    return lines;
  }

  /**
   * What is left after the last line feed.
   * @returns {Buffer}
   */
  rest() {
    return Buffer.concat(this.pending);
  }
}

/**
 * Reads one frame line. Returns { generation (text), runtime (the validated
 * projection) }. Throws FrameError; its generation is set when the frame was
 * readable but its projection was refused.
 * @param {string} text
 * @returns {{ generation: string, runtime: Projection }}
 */
export function parseFrame(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new FrameError('runtime control frame is not JSON');
  }
  if (!isObject(value)) throw new FrameError('runtime control frame is not a JSON object');
  const generation = topLevelNumberText(text, 'generation');
  if (generation === null || !/^(0|[1-9][0-9]*)$/.test(generation) || BigInt(generation) > MAX_GENERATION) {
    throw new FrameError('runtime control frame has no valid generation');
  }
  try {
    return { generation, runtime: validateProjection(value.runtime) };
  } catch (/** @type {any} */ error) {
    throw new FrameError(error.message, generation);
  }
}

/**
 * The raw text of a top-level member's value when it is a number, else null.
 * Walks the object's members without building values.
 * @param {string} text
 * @param {string} member
 * @returns {string | null}
 */
export function topLevelNumberText(text, member) {
  let i = skipSpace(text, 0);
  if (text[i] !== '{') return null;
  i = skipSpace(text, i + 1);
  while (i < text.length && text[i] !== '}') {
    const keyEnd = skipString(text, i);
    const key = JSON.parse(text.slice(i, keyEnd));
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1); // ':'
    const valueEnd = skipValue(text, i);
    if (key === member) {
      const raw = text.slice(i, valueEnd);
      return /^-?[0-9]/.test(raw) ? raw : null;
    }
    i = skipSpace(text, valueEnd);
    if (text[i] === ',') i = skipSpace(text, i + 1);
  }
  return null;
}

/**
 * @param {string} text
 * @param {number} i
 * @returns {number}
 */
function skipSpace(text, i) {
  while (i < text.length && ' \t\r\n'.includes(text[i])) i += 1;
  return i;
}

/**
 * @param {string} text
 * @param {number} i
 * @returns {number}
 */
function skipString(text, i) {
  i += 1; // opening quote
  while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
  return i + 1;
}

/**
 * @param {string} text
 * @param {number} i
 * @returns {number}
 */
function skipValue(text, i) {
  if (text[i] === '"') return skipString(text, i);
  if (text[i] === '{' || text[i] === '[') {
    let depth = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === '"') {
        i = skipString(text, i);
        continue;
      }
      if (c === '{' || c === '[') depth += 1;
      if (c === '}' || c === ']') {
        depth -= 1;
        if (depth === 0) return i + 1;
      }
      i += 1;
    }
    return i;
  }
  while (i < text.length && !',}] \t\r\n'.includes(text[i])) i += 1;
  return i;
}

/**
 * @param {unknown} value
 * @returns {value is Record<string, any>}
 */
function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * @param {unknown} value
 * @returns {value is string[]}
 */
function isStringArray(value) {
  return Array.isArray(value) && value.every((v) => typeof v === 'string');
}

/**
 * Checks the projection's shape and returns it normalised: configs, tools,
 * toolEmbeddings, dynamicSearch, policies and the optional toolSearch. Header
 * and environment members whose values are not text are left out. Throws an
 * Error naming the first fault (never a value).
 * @param {any} runtime
 * @returns {Projection}
 */
export function validateProjection(runtime) {
  if (!isObject(runtime)) throw new Error('runtime is not an object');
  if (!Array.isArray(runtime.configs)) throw new Error('runtime.configs is not an array');
  if (!Array.isArray(runtime.tools)) throw new Error('runtime.tools is not an array');
  if (!isObject(runtime.toolEmbeddings)) throw new Error('runtime.toolEmbeddings is not an object');
  if (typeof runtime.dynamicSearch !== 'boolean') throw new Error('runtime.dynamicSearch is not a boolean');
  if (!isObject(runtime.policies)) throw new Error('runtime.policies is not an object');
  const configs = runtime.configs.map((/** @type {unknown} */ config, /** @type {number} */ index) => validateConfig(config, index));
  const tools = runtime.tools.map((/** @type {any} */ tool, /** @type {number} */ index) => {
    if (!isObject(tool) || typeof tool.toolName !== 'string') throw new Error(`runtime.tools[${index}] is not a tool`);
    if (tool.description !== undefined && tool.description !== null && typeof tool.description !== 'string') {
      throw new Error(`runtime.tools[${index}].description is not text`);
    }
    return { toolName: tool.toolName, description: tool.description ?? undefined, inputSchema: tool.inputSchema };
  });
  for (const [key, policy] of Object.entries(runtime.policies)) {
    if (!isObject(policy)) throw new Error(`runtime.policies.${key} is not an object`);
  }
  let toolSearch;
  if (runtime.toolSearch !== undefined) {
    const ts = runtime.toolSearch;
    if (!isObject(ts) || !['bearerToken', 'endpoint', 'model'].every((k) => typeof ts[k] === 'string')) {
      throw new Error('runtime.toolSearch is not valid');
    }
    toolSearch = { bearerToken: ts.bearerToken, endpoint: ts.endpoint, model: ts.model };
  }
  return {
    configs,
    tools,
    toolEmbeddings: runtime.toolEmbeddings,
    dynamicSearch: runtime.dynamicSearch,
    policies: runtime.policies,
    toolSearch,
  };
}

/**
 * @param {any} config
 * @param {number} index
 * @returns {UpstreamConfig}
 */
function validateConfig(config, index) {
  const where = `runtime.configs[${index}]`;
  if (!isObject(config)) throw new Error(`${where} is not an object`);
  if (typeof config.name !== 'string' || config.name === '') throw new Error(`${where}.name is not valid`);
  if (!TRANSPORTS.has(config.transportType)) throw new Error(`${where}.transportType is not supported`);
  const sensitiveValues = config.sensitiveValues ?? [];
  if (!isStringArray(sensitiveValues)) throw new Error(`${where}.sensitiveValues is not a text array`);
  if (config.allowedTools !== undefined && !isStringArray(config.allowedTools)) {
    throw new Error(`${where}.allowedTools is not a text array`);
  }
  const common = {
    name: config.name,
    transportType: config.transportType,
    sensitiveValues,
    allowedTools: config.allowedTools,
  };
  if (config.transportType === 'STDIO') {
    if (typeof config.command !== 'string' || config.command === '') throw new Error(`${where}.command is not valid`);
    if (!isStringArray(config.args ?? [])) throw new Error(`${where}.args is not a text array`);
    if (config.env !== undefined && !isObject(config.env)) throw new Error(`${where}.env is not an object`);
    return { ...common, command: config.command, args: config.args ?? [], env: textMembers(config.env ?? {}) };
  }
  let url;
  try {
    url = new URL(config.url);
  } catch {
    throw new Error(`${where}.url is not a URL`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error(`${where}.url is not http or https`);
  if (config.headers !== undefined && !isObject(config.headers)) throw new Error(`${where}.headers is not an object`);
  return { ...common, url: config.url, authType: config.authType, headers: textMembers(config.headers ?? {}) };
}

/**
 * @param {Record<string, unknown>} object
 * @returns {Record<string, string>}
 */
function textMembers(object) {
  return /** @type {Record<string, string>} */ (Object.fromEntries(Object.entries(object).filter(([, v]) => typeof v === 'string')));
}

/**
 * A value the rule failed to judge (it threw): taken for a secret whole.
 * @typedef {object} Unjudged
 * @property {string} key the connection's key
 * @property {'environment variable' | 'header'} place
 * @property {string} name the variable's or the header's name
 * @property {string} error the name of what the rule threw ("RangeError"), never its message, which may quote the value
 */
/**
 * A projection's secrets, kept apart by whose texts they are replaced in.
 * @typedef {object} ProjectionSecrets
 * @property {Map<string, string[]>} connections connection key -> its secrets, replaced in its texts and the gateway's
 * @property {string[]} own the gateway's own credentials (the tool search bearer token), replaced in every text
 * @property {Unjudged[]} unjudged the values the rule failed to judge
 */

// The headers whose value is a scheme and its credential ("Bearer ...",
// "Basic ...", "Token ..."), in any letter case.
const AUTHORIZATION = /^(?:proxy-)?authorization$/i;
// What an error's name may be to be written (a class's name).
const ERROR_NAME = /^[A-Za-z_$][A-Za-z0-9_$]{0,63}$/;

/**
 * Every text of a projection that must never be written out, by connection:
 * of a STDIO connection's environment and an HTTP connection's headers the
 * secrets `judge` (environmentSecrets) finds, each value judged by its
 * variable's or header's name and its form (the value, and each credential
 * it holds); a header's value too wherever it does not read as a setting
 * (see readsAsHeaderSetting), whatever its name: a header's name tells
 * little of its value (X-Metabase-Session: <a session's UUID>, X-License:
 * <a license key>); the credential of an Authorization header after its
 * scheme; and the sensitive values. A sensitive value that is the value of a
 * variable or a header is that value, judged as it (a secret when any one of
 * those that hold it makes it one); any other sensitive value is a secret. A
 * value the judge fails on (it throws) is a secret whole, and noted in
 * `unjudged`. The tool search bearer token is the gateway's own.
 * @param {Projection} projection
 * @param {(name: string, value: string) => string[]} [judge]
 * @returns {ProjectionSecrets}
 */
export function projectionSecrets(projection, judge = environmentSecrets) {
  /** @type {Map<string, string[]>} */
  const connections = new Map();
  /** @type {Unjudged[]} */
  const unjudged = [];
  for (const config of projection.configs) {
    const key = config.name;
    // (A key given twice keeps the secrets of both.)
    const secrets = connections.get(key) ?? [];
    connections.set(key, secrets);
    /** @type {Map<string, boolean>} */
    const judged = new Map(); // value -> whether it is a secret
    /**
     * @param {'environment variable' | 'header'} place
     * @param {Record<string, string>} members
     */
    const judgeAll = (place, members) => {
      for (const [name, value] of Object.entries(members)) {
        /** @type {string[]} */
        let found;
        try {
          found = judge(name, value);
          // (A request sends a header's value trimmed.)
          if (place === 'header' && found.length === 0 && !readsAsHeaderSetting(value)) found = [value.trim() === '' ? value : value.trim()];
        } catch (error) {
          found = [value];
          unjudged.push({ key, place, name, error: errorName(error) });
        }
        // (One at a time: a long value may hold more than a call takes arguments.)
        for (const secret of found) secrets.push(secret);
        let secret = found.length > 0;
        if (place === 'header' && AUTHORIZATION.test(name) && value !== '') {
          const credential = schemeCredential(value);
          secrets.push(value.trim() || value);
          if (credential !== '') secrets.push(credential);
          secret = true;
        }
        judged.set(value, judged.get(value) === true || secret);
      }
    };
    judgeAll('environment variable', config.env ?? {});
    judgeAll('header', config.headers ?? {});
    for (const value of config.sensitiveValues) if (!judged.has(value)) secrets.push(value);
  }
  return { connections, own: projection.toolSearch ? [projection.toolSearch.bearerToken] : [], unjudged };
}

/**
 * The credential after the scheme word of an Authorization value ("Bearer
 * <token>"), without the blanks around it; "" when the value is one word.
 * @param {string} value
 * @returns {string}
 */
function schemeCredential(value) {
  const blank = (/** @type {number} */ k) => value[k] === ' ' || value[k] === '\t';
  let start = 0;
  let end = value.length;
  while (start < end && blank(start)) start += 1;
  while (end > start && blank(end - 1)) end -= 1;
  let at = start;
  while (at < end && !blank(at)) at += 1; // the scheme
  while (at < end && blank(at)) at += 1;
  return value.slice(at, end);
}

/**
 * The name of what was thrown, when it reads as a class's name.
 * @param {unknown} error
 * @returns {string}
 */
function errorName(error) {
  try {
    const name = error instanceof Error ? error.name : '';
    return ERROR_NAME.test(name) ? name : 'an error';
  } catch {
    return 'an error';
  }
}

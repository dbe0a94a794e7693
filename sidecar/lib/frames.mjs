// @ts-check
// Runtime control frames: one JSON line {"generation":<g>,"runtime":<projection>}
// per update. The generation is an unsigned 64-bit number and is handled as
// text (it may exceed what a JavaScript number holds exactly); the answer is the
// line "@@HALVIX_RUNTIME@@applied:<g>" or "@@HALVIX_RUNTIME@@failed:<g>".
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
 * Every text of a projection that must never be written out: header values,
 * bearer tokens, the sensitive values, and of a STDIO connection's
 * environment the secrets environmentSecrets finds (a value, and each
 * credential a value holds). A sensitive value that is the value of an
 * environment variable is that value, judged by the variable's name and its
 * form (a secret when any one of the variables that hold it makes it one);
 * any other sensitive value is a secret.
 * @param {Projection} projection
 * @returns {string[]}
 */
export function projectionSecrets(projection) {
  // (Each added one by one: a value may hold more credentials than a call
  // takes arguments.)
  /** @type {string[]} */
  const secrets = [];
  for (const config of projection.configs) {
    /** @type {Map<string, boolean>} */
    const environment = new Map(); // value -> whether it is a secret
    for (const [name, value] of Object.entries(config.env ?? {})) {
      const found = environmentSecrets(name, value);
      for (const secret of found) secrets.push(secret);
      environment.set(value, environment.get(value) === true || found.length > 0);
    }
    for (const value of config.sensitiveValues) if (!environment.has(value)) secrets.push(value);
    for (const value of Object.values(config.headers ?? {})) secrets.push(value);
    if (config.headers?.Authorization?.startsWith('Bearer ')) secrets.push(config.headers.Authorization.slice(7));
  }
  if (projection.toolSearch) secrets.push(projection.toolSearch.bearerToken);
  return secrets;
}

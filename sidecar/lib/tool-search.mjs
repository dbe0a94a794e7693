// @ts-check
// Dynamic tool search: in place of the whole tool list the client sees a
// search tool and a call tool. The search embeds the query through the
// embeddings service named by the projection's "toolSearch" and ranks the
// tools by cosine similarity against their cached embeddings; without the
// service, without embeddings or when the service fails, it ranks by the words
// of the tools' names and descriptions.

export const SEARCH_TOOL_NAME = 'search_tools';
export const CALL_TOOL_NAME = 'call_tool';
export const DEFAULT_LIMIT = 5;
export const MAX_LIMIT = 20;
export const EMBEDDING_TIMEOUT_MS = 5000;

/** @typedef {{ name: string, description?: string, inputSchema?: unknown }} SearchableTool */
/** @typedef {{ tool: SearchableTool, score: number }} Match */
/** @typedef {{ method: 'embedding' | 'words', matches: Match[], fallbackReason?: string }} SearchOutcome */
/** @typedef {{ content: { type: 'text', text: string }[], isError?: true }} TextResult */
/**
 * Where and how the search looks.
 * @typedef {object} SearchContext
 * @property {SearchableTool[]} [tools]
 * @property {Record<string, unknown>} [toolEmbeddings]
 * @property {unknown} [toolSearch] the projection's embeddings service
 * @property {typeof fetch} [fetch]
 * @property {number} [timeoutMs]
 */

// The two tools listed in place of the upstream tools.
/** @returns {import('./upstreams.mjs').ListedTool[]} */
export function dynamicSearchTools() {
  return [
    {
      name: SEARCH_TOOL_NAME,
      description:
        'Search the tools available through this gateway by what you want to do. ' +
        `Returns the best matches with their names, descriptions and input schemas; call one with ${CALL_TOOL_NAME}.`,
      inputSchema: {
        type: 'object',
        properties: {
          query: { type: 'string', description: 'What the tool should do, in a few words' },
          limit: {
            type: 'integer',
            minimum: 1,
            maximum: MAX_LIMIT,
            description: `How many tools to return (default ${DEFAULT_LIMIT})`,
          },
        },
        required: ['query'],
      },
    },
    {
      name: CALL_TOOL_NAME,
      description: `Call a tool found with ${SEARCH_TOOL_NAME}, by its name, with arguments that match its input schema.`,
      inputSchema: {
        type: 'object',
        properties: {
          name: { type: 'string', description: `The tool's name as ${SEARCH_TOOL_NAME} returned it` },
          arguments: { type: 'object', description: "The tool's arguments" },
        },
        required: ['name'],
      },
    },
  ];
}

/**
 * @param {unknown} v
 * @returns {v is Record<string, any>}
 */
function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// ---------------------------------------------------------------------------
// Arguments of the two tools

// { query, limit } or { error }.
/**
 * @param {unknown} args
 * @returns {{ error: string, query?: undefined, limit?: undefined } | { error?: undefined, query: string, limit: number }}
 */
export function parseSearchArguments(args) {
  const a = isPlainObject(args) ? args : {};
  if (typeof a.query !== 'string' || a.query.trim() === '') return { error: `${SEARCH_TOOL_NAME} needs a non-empty "query" text.` };
  let limit = DEFAULT_LIMIT;
  if (a.limit !== undefined) {
    if (!Number.isInteger(a.limit) || a.limit < 1) return { error: `"limit" must be a whole number from 1 to ${MAX_LIMIT}.` };
    limit = Math.min(a.limit, MAX_LIMIT);
  }
  return { query: a.query, limit };
}

// { name, arguments } or { error }. `isKnown` tells whether a tool name is one
// the client may call (listed and allowed).
/**
 * @param {unknown} args
 * @param {(name: string) => boolean} isKnown
 * @returns {{ error: string, name?: undefined, arguments?: undefined } | { error?: undefined, name: string, arguments: Record<string, unknown> }}
 */
export function parseCallArguments(args, isKnown) {
  const a = isPlainObject(args) ? args : {};
  if (typeof a.name !== 'string' || a.name === '') {
    return { error: `${CALL_TOOL_NAME} needs the "name" of a tool; find one with ${SEARCH_TOOL_NAME}.` };
  }
  if (a.name === SEARCH_TOOL_NAME || a.name === CALL_TOOL_NAME || !isKnown(a.name)) {
    return { error: `Unknown tool: ${a.name}. Find tools with ${SEARCH_TOOL_NAME}.` };
  }
  if (a.arguments !== undefined && !isPlainObject(a.arguments)) return { error: '"arguments" must be an object.' };
  return { name: a.name, arguments: a.arguments ?? {} };
}

// ---------------------------------------------------------------------------
// Embeddings

export class EmbeddingError extends Error {}

// Embeds one query text through the embeddings service:
// POST {"model","texts"} with the bearer token, reply {"model","embeddings"}.
// Resolves to the vector; rejects with an EmbeddingError whose message never
// holds the token or the query.
/**
 * @param {string} query
 * @param {unknown} toolSearch
 * @param {{ fetch?: typeof globalThis.fetch, timeoutMs?: number }} [options]
 * @returns {Promise<number[]>}
 */
export async function embedQuery(query, toolSearch, { fetch = globalThis.fetch, timeoutMs = EMBEDDING_TIMEOUT_MS } = {}) {
  if (!isPlainObject(toolSearch)) throw new EmbeddingError('no embeddings service');
  const { bearerToken, endpoint, model } = toolSearch;
  if (typeof bearerToken !== 'string' || bearerToken === '' || typeof endpoint !== 'string' || typeof model !== 'string') {
    throw new EmbeddingError('the embeddings service settings are incomplete');
  }
  let url;
  try {
    url = new URL(endpoint);
  } catch {
    throw new EmbeddingError('the embeddings endpoint is not a URL');
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw new EmbeddingError('the embeddings endpoint is not an HTTP URL');

  let response;
  try {
    response = await fetch(url.href, {
      method: 'POST',
      headers: { authorization: `Bearer ${bearerToken}`, 'content-type': 'application/json', accept: 'application/json' },
      body: JSON.stringify({ model, texts: [query] }),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (/** @type {any} */ e) {
    throw new EmbeddingError(e?.name === 'TimeoutError' ? 'the embeddings request timed out' : 'the embeddings request failed');
  }
  if (response.status < 200 || response.status > 299) throw new EmbeddingError(`the embeddings service answered ${response.status}`);
  let body;
  try {
    body = await response.json();
  } catch {
    throw new EmbeddingError('the embeddings reply is not JSON');
  }
  if (!isPlainObject(body) || body.model !== model) throw new EmbeddingError('the embeddings reply names another model');
  if (!Array.isArray(body.embeddings) || body.embeddings.length !== 1) throw new EmbeddingError('the embeddings reply has the wrong count');
  const vector = body.embeddings[0];
  if (!usableVector(vector)) throw new EmbeddingError('the embeddings reply holds an unusable vector');
  return vector;
}

/**
 * @param {unknown} v
 * @returns {v is number[]}
 */
function usableVector(v) {
  if (!Array.isArray(v) || v.length === 0) return false;
  let nonZero = false;
  for (const x of v) {
    if (typeof x !== 'number' || !Number.isFinite(x)) return false;
    if (x !== 0) nonZero = true;
  }
  return nonZero;
}

// Cosine similarity of two vectors of equal length; null when the lengths
// differ or either vector has no direction.
/**
 * @param {ArrayLike<number>} a
 * @param {ArrayLike<number>} b
 * @returns {number | null}
 */
export function cosineSimilarity(a, b) {
  if (a.length !== b.length || a.length === 0) return null;
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let k = 0; k < a.length; k++) {
    dot += a[k] * b[k];
    na += a[k] * a[k];
    nb += b[k] * b[k];
  }
  if (na === 0 || nb === 0) return null;
  return dot / (Math.sqrt(na) * Math.sqrt(nb));
}

// Splits tools into those ranked by similarity to `queryVector` (best first,
// ties in list order) and those without a usable embedding.
/**
 * @param {number[]} queryVector
 * @param {SearchableTool[]} tools
 * @param {unknown} toolEmbeddings
 * @returns {{ ranked: Match[], unranked: SearchableTool[] }}
 */
export function rankByEmbedding(queryVector, tools, toolEmbeddings) {
  /** @type {(Match & { order: number })[]} */
  const ranked = [];
  /** @type {SearchableTool[]} */
  const unranked = [];
  tools.forEach((tool, order) => {
    const v = isPlainObject(toolEmbeddings) && Object.prototype.hasOwnProperty.call(toolEmbeddings, tool.name) ? toolEmbeddings[tool.name] : null;
    const score = usableVector(v) ? cosineSimilarity(queryVector, v) : null;
    if (score === null) unranked.push(tool);
    else ranked.push({ tool, score, order });
  });
  ranked.sort((x, y) => y.score - x.score || x.order - y.order);
  return { ranked: ranked.map(({ tool, score }) => ({ tool, score })), unranked };
}

// ---------------------------------------------------------------------------
// Word matching

// Lower-case words of a text; "createIssue", "create_issue" and "create-issue"
// all give "create" and "issue".
/**
 * @param {unknown} text
 * @returns {string[]}
 */
export function words(text) {
  if (typeof text !== 'string') return [];
  const spaced = text.replace(/([a-z0-9])([A-Z])/g, '$1 $2');
  return (spaced.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []).filter((w) => w.length > 1 || /[^\x00-\x7f]/.test(w));
}

// Tools that share words with the query, best first (ties in list order).
// A word of the query scores 3 in the tool's name, 1 in its description, and
// a third of that when it only appears inside a longer word.
/**
 * @param {string} query
 * @param {SearchableTool[]} tools
 * @returns {Match[]}
 */
export function rankByWords(query, tools) {
  const q = [...new Set(words(query))];
  if (q.length === 0) return [];
  /** @type {(Match & { order: number })[]} */
  const ranked = [];
  tools.forEach((tool, order) => {
    const nameWords = new Set(words(tool.name));
    const descWords = new Set(words(tool.description));
    const nameText = [...nameWords].join(' ');
    const descText = [...descWords].join(' ');
    let score = 0;
    for (const w of q) {
      if (nameWords.has(w)) score += 3;
      else if (w.length >= 3 && nameText.includes(w)) score += 1;
      if (descWords.has(w)) score += 1;
      else if (w.length >= 3 && descText.includes(w)) score += 1 / 3;
    }
    if (score > 0) ranked.push({ tool, score, order });
  });
  ranked.sort((x, y) => y.score - x.score || x.order - y.order);
  return ranked.map(({ tool, score }) => ({ tool, score }));
}

// ---------------------------------------------------------------------------
// The search

// Searches `tools` ([{name, description, inputSchema}]) for `query`.
// Resolves to { method: "embedding" | "words", matches: [{tool, score}],
// fallbackReason?: text without secrets }.
/**
 * @param {string} query
 * @param {number} limit
 * @param {SearchContext} [context]
 * @returns {Promise<SearchOutcome>}
 */
export async function searchTools(query, limit, { tools, toolEmbeddings, toolSearch, fetch, timeoutMs } = {}) {
  const list = Array.isArray(tools) ? tools : [];
  const haveEmbeddings = isPlainObject(toolEmbeddings) && list.some((t) => usableVector(toolEmbeddings[t.name]));
  let fallbackReason;
  if (toolSearch && haveEmbeddings) {
    try {
      const vector = await embedQuery(query, toolSearch, { fetch, timeoutMs });
      const { ranked, unranked } = rankByEmbedding(vector, list, toolEmbeddings);
      if (ranked.length > 0) {
        // Tools without a usable embedding still show when their words match.
        const matches = ranked.concat(rankByWords(query, unranked)).slice(0, limit);
        return { method: 'embedding', matches };
      }
      fallbackReason = 'no embedding matches the query vector';
    } catch (e) {
      fallbackReason = e instanceof EmbeddingError ? e.message : 'the embeddings request failed';
    }
  } else {
    fallbackReason = toolSearch ? 'no tool has an embedding' : 'no embeddings service';
  }
  return { method: 'words', matches: rankByWords(query, list).slice(0, limit), fallbackReason };
}

// The search tool's result as the client receives it.
/**
 * @param {{ matches: Match[] }} outcome
 * @returns {TextResult}
 */
export function searchResult({ matches }) {
  const found = matches.map(({ tool, score }) => ({
    name: tool.name,
    description: tool.description ?? '',
    inputSchema: tool.inputSchema ?? { type: 'object' },
    score: Math.round(score * 10000) / 10000,
  }));
  const text =
    found.length === 0
      ? `No tool matched. Try other words.`
      : JSON.stringify({ tools: found, next: `Call a tool with ${CALL_TOOL_NAME} {"name": ..., "arguments": {...}}.` });
  return { content: [{ type: 'text', text }] };
}

/**
 * @param {string} message
 * @returns {TextResult}
 */
export function errorResult(message) {
  return { content: [{ type: 'text', text: message }], isError: true };
}

// ---------------------------------------------------------------------------
// The sidecar's side

// The tools the client sees: the two search tools when dynamic search is on,
// else the tools themselves.
/**
 * @param {boolean} dynamicSearch
 * @param {import('./upstreams.mjs').ListedTool[]} [tools]
 * @returns {import('./upstreams.mjs').ListedTool[]}
 */
export function listedTools(dynamicSearch, tools) {
  return dynamicSearch === true ? dynamicSearchTools() : /** @type {import('./upstreams.mjs').ListedTool[]} */ (tools);
}

// Handles a call of one of the two search tools; null for any other name.
//   tools:          [{name, description, inputSchema}] the client may call
//   toolEmbeddings, toolSearch: from the projection
//   callTool:       async (toolName, args) => CallToolResult, the sidecar's
//                   ordinary path for one tool (policies, audit, upstream)
//   onFallback:     optional (reason) => void, told why word matching was used
/**
 * @param {string} name
 * @param {unknown} args
 * @param {SearchContext & { callTool: (toolName: string, args: Record<string, unknown>) => Promise<any>, onFallback?: (reason: string) => void }} context
 * @returns {Promise<any>} the MCP tool result, or null
 */
export async function handleSearchToolCall(name, args, { tools, toolEmbeddings, toolSearch, fetch, timeoutMs, callTool, onFallback }) {
  if (name === SEARCH_TOOL_NAME) {
    const parsed = parseSearchArguments(args);
    if (parsed.error !== undefined) return errorResult(parsed.error);
    const found = await searchTools(parsed.query, parsed.limit, { tools, toolEmbeddings, toolSearch, fetch, timeoutMs });
    if (found.fallbackReason && toolSearch && onFallback) onFallback(found.fallbackReason);
    return searchResult(found);
  }
  if (name === CALL_TOOL_NAME) {
    const known = new Set((tools ?? []).map((t) => t.name));
    const parsed = parseCallArguments(args, (n) => known.has(n));
    if (parsed.error !== undefined) return errorResult(parsed.error);
    return callTool(parsed.name, parsed.arguments);
  }
  return null;
}

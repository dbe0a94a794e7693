// @ts-check
// The per-call work of the sidecar around one upstream tool call: the request
// policy on the arguments, the call itself, the response policy on the result
// and the compact form of JSON results, with the audit members they produce.

import { applyPiiPolicy, applyResultPolicy, piiBlockedResult, piiAuditFields, normalizePolicy } from './pii/index.mjs';
import { replacedBlob, withCharset } from './pii/blobs.mjs';
import { freeKey, isPlainObject, setOwn } from './pii/json-values.mjs';
import { replacedText } from './pii/positions.mjs';
import { applyToonToResult } from './toon.mjs';

/** @typedef {import('./pii/positions.mjs').Replacement} Replacement */
/** @typedef {(text: string) => readonly Replacement[]} Redactions */

// The policy object of a connection as the projection gives it
// ({"request","response","toon"}); a missing or malformed one means "off".
/**
 * @typedef {object} ConnectionPolicy
 * @property {import('./pii/index.mjs').PiiPolicy} request
 * @property {import('./pii/index.mjs').PiiPolicy} response
 * @property {boolean} toon
 */
/**
 * @typedef {object} ToolCallOutcome
 * @property {unknown} result
 * @property {boolean} forwarded
 * @property {null | 'request' | 'response'} blocked
 * @property {import('./pii/index.mjs').PiiAuditFields} audit
 */

/**
 * @param {{ policies?: unknown } | null | undefined} projection
 * @param {string} connectionKey
 * @returns {ConnectionPolicy}
 */
export function connectionPolicy(projection, connectionKey) {
  const all = /** @type {Record<string, any> | null} */ (projection && typeof projection.policies === 'object' ? projection.policies : null);
  const p = all && Object.prototype.hasOwnProperty.call(all, connectionKey) ? all[connectionKey] : null;
  return {
    request: normalizePolicy(p?.request),
    response: normalizePolicy(p?.response),
    toon: p?.toon === true,
  };
}

// Runs one tool call through the policies.
//   policy:  connectionPolicy(...)
//   args:    the call's arguments (any JSON value; usually an object)
//   forward: async (args) => upstream CallToolResult; it may throw
//   redactions: the spans of a text that the projection's secrets stand in,
//            each with its replacement (Secrets.redactions): an upstream's
//            own error result ("isError": true) is an error text as a
//            failure's message is, and has them replaced in every string of
//            it before the response policy judges it, whatever the policy
//            (see errorTextsRedacted)
// Resolves to
//   { result, forwarded, blocked: null | "request" | "response", audit }
// where `audit` holds piiPolicy, piiDetections, responsePiiPolicy and
// responsePiiDetections for the audit event. An error thrown by `forward`
// propagates unchanged (the caller turns it into its error result); the
// request-side audit members are attached to it as `error.piiAudit`.
/**
 * @param {object} call
 * @param {ConnectionPolicy} call.policy
 * @param {unknown} call.args
 * @param {(args: unknown) => Promise<unknown>} call.forward
 * @param {Redactions} [call.redactions]
 * @returns {Promise<ToolCallOutcome>}
 */
export async function runToolCall({ policy, args, forward, redactions }) {
  const request = applyPiiPolicy(args, policy.request);
  if (request.blocked) {
    return {
      result: piiBlockedResult('request', /** @type {import('./pii/index.mjs').PiiCounts} */ (request.detections)),
      forwarded: false,
      blocked: 'request',
      audit: piiAuditFields(request, undefined),
    };
  }
  let upstream;
  try {
    upstream = await forward(request.value);
  } catch (e) {
    if (e !== null && typeof e === 'object') /** @type {any} */ (e).piiAudit = piiAuditFields(request, undefined);
    throw e;
  }
  // A JSON text in the result is judged by its decoded values: those are what
  // the client reads, and what the compact form below writes.
  if (redactions !== undefined) upstream = errorTextsRedacted(upstream, redactions);
  const response = applyResultPolicy(upstream, policy.response);
  if (response.blocked) {
    return {
      result: piiBlockedResult('response', /** @type {import('./pii/index.mjs').PiiCounts} */ (response.detections)),
      forwarded: true,
      blocked: 'response',
      audit: piiAuditFields(request, response),
    };
  }
  const result = policy.toon ? applyToonToResult(response.value) : response.value;
  return { result, forwarded: true, blocked: null, audit: piiAuditFields(request, response) };
}

// An error result (its "isError" true) with the secrets `redactions` finds
// replaced in every string of it a client reads, at any depth: each member's
// value and each member's name, except the protocol's own structure (the
// names it gives the members of a result, a content item and a resource, an
// item's "type", a "mimeType"). A Base64 value (a resource's blob, an image's
// or audio's data) is read as the response policy reads a blob: one that
// holds text has the secrets replaced in that text and is written back in
// its charset, only the secrets' bytes changed (or in UTF-8, its MIME type
// then saying so, where the charset is one only a decoder reads); one that is
// no text (a PNG) is as it is. Names of an object that read alike once
// replaced are numbered as masked names are (freeKey): none is lost. Any
// other result is returned as it is.
/**
 * @param {unknown} result
 * @param {Redactions} redactions
 * @returns {unknown}
 */
export function errorTextsRedacted(result, redactions) {
  if (!isPlainObject(result) || result.isError !== true) return result;
  const redacted = (/** @type {string} */ text) => {
    const spans = redactions(text);
    return spans.length === 0 ? text : replacedText(text, spans);
  };
  return membersRedacted(result, RESULT_MEMBERS, redacted, (name, value) => {
    if (name === 'content' && Array.isArray(value)) return value.map((item) => itemRedacted(item, redacted, redactions));
    return name === 'isError' ? value : jsonRedacted(value, redacted);
  });
}

// The names the protocol gives the members of a tool's result, of a content
// item (text, image, audio, resource link, embedded resource) and of a
// resource's contents: kept as they are.
const RESULT_MEMBERS = new Set(['content', 'structuredContent', 'isError', '_meta']);
const ITEM_MEMBERS = new Set([
  'type', 'text', 'data', 'mimeType', 'resource', 'annotations', '_meta',
  'uri', 'name', 'title', 'description', 'size', 'icons',
]);
const RESOURCE_MEMBERS = new Set(['uri', 'mimeType', 'text', 'blob', '_meta', 'name', 'title']);

// One content item of an error result, redacted (see errorTextsRedacted).
/**
 * @param {unknown} item
 * @param {(text: string) => string} redacted
 * @param {Redactions} redactions
 * @returns {unknown}
 */
function itemRedacted(item, redacted, redactions) {
  if (!isPlainObject(item)) return jsonRedacted(item, redacted);
  const binary = item.type === 'image' || item.type === 'audio';
  /** @type {string | null} */
  let charset = null;
  const out = membersRedacted(item, ITEM_MEMBERS, redacted, (name, value) => {
    if ((name === 'type' || name === 'mimeType') && typeof value === 'string') return value;
    if (name === 'data' && binary && typeof value === 'string') {
      const written = replacedBlob(value, item.mimeType, redactions);
      charset = written.charset;
      return written.blob;
    }
    if (name === 'resource' && item.type === 'resource' && isPlainObject(value)) return resourceRedacted(value, redacted, redactions);
    return jsonRedacted(value, redacted);
  });
  if (charset !== null) setOwn(out, 'mimeType', withCharset(item.mimeType, charset));
  return out;
}

// An embedded resource's contents, redacted (see errorTextsRedacted).
/**
 * @param {Record<string, unknown>} resource
 * @param {(text: string) => string} redacted
 * @param {Redactions} redactions
 * @returns {Record<string, unknown>}
 */
function resourceRedacted(resource, redacted, redactions) {
  /** @type {string | null} */
  let charset = null;
  const out = membersRedacted(resource, RESOURCE_MEMBERS, redacted, (name, value) => {
    if (name === 'mimeType' && typeof value === 'string') return value;
    if (name === 'blob' && typeof value === 'string') {
      const written = replacedBlob(value, resource.mimeType, redactions);
      charset = written.charset;
      return written.blob;
    }
    return jsonRedacted(value, redacted);
  });
  if (charset !== null) setOwn(out, 'mimeType', withCharset(resource.mimeType, charset));
  return out;
}

// A copy of an object of the protocol's structure: the names in `own` as
// they are, each with `value(name, member)`; any other name redacted (and
// numbered where it then reads as another), its member redacted at any depth.
/**
 * @param {Record<string, unknown>} object
 * @param {Set<string>} own
 * @param {(text: string) => string} redacted
 * @param {(name: string, member: unknown) => unknown} value
 * @returns {Record<string, unknown>}
 */
function membersRedacted(object, own, redacted, value) {
  const frame = { src: object, dst: /** @type {Record<string, unknown>} */ ({}), next: null };
  for (const name of Object.keys(object)) {
    if (own.has(name)) {
      setOwn(frame.dst, name, value(name, object[name]));
      continue;
    }
    const written = redacted(name);
    setOwn(frame.dst, written === name ? name : freeKey(frame, written), jsonRedacted(object[name], redacted));
  }
  return frame.dst;
}

// Whether a value is an array or an object of members (not a number kept as
// written, JsonNumber, which is passed as it is).
/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown> | unknown[]}
 */
function isContainer(value) {
  if (Array.isArray(value)) return true;
  if (value === null || typeof value !== 'object') return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

// A JSON value with `redacted` applied to each string in it, member names
// included (names that then read alike numbered, see freeKey). Without
// recursion: a value nested deeper than a message may be does not exhaust the
// stack.
/**
 * @param {unknown} value
 * @param {(text: string) => string} redacted
 * @returns {unknown}
 */
function jsonRedacted(value, redacted) {
  if (typeof value === 'string') return redacted(value);
  if (!isContainer(value)) return value;
  /** @typedef {{ src: any, dst: any, keys: string[] | null, i: number, next: Map<string, number> | null }} Frame */
  /** @param {Record<string, unknown> | unknown[]} src @returns {Frame} */
  const open = (src) => ({ src, dst: Array.isArray(src) ? [] : {}, keys: Array.isArray(src) ? null : Object.keys(src), i: 0, next: null });
  const root = open(value);
  /** @type {Frame[]} */
  const stack = [root];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const { src, dst, keys } = frame;
    if (frame.i >= (keys === null ? src.length : keys.length)) {
      stack.pop();
      continue;
    }
    const at = frame.i++;
    const member = keys === null ? src[at] : src[keys[at]];
    let copy = member;
    if (typeof member === 'string') copy = redacted(member);
    else if (isContainer(member)) {
      const child = open(member);
      stack.push(child);
      copy = child.dst;
    }
    if (keys === null) dst.push(copy);
    else {
      const written = redacted(keys[at]);
      setOwn(dst, written === keys[at] ? keys[at] : freeKey(frame, written), copy);
    }
  }
  return root.dst;
}

// An upstream's failure as the client gets it. Its text is a result of sorts
// (an error's message may carry the data it failed on): it is judged by the
// response policy like any result, masked, refused or reported. `text` is the
// error text after its last change; `requestAudit` the request side's audit
// members (the thrown error's `piiAudit`).
/**
 * @param {object} failure
 * @param {ConnectionPolicy} failure.policy
 * @param {string} failure.text
 * @param {import('./pii/index.mjs').PiiAuditFields} [failure.requestAudit]
 * @returns {{ result: unknown, blocked: null | 'response', audit: import('./pii/index.mjs').PiiAuditFields }}
 */
export function failedCallOutcome({ policy, text, requestAudit }) {
  const response = applyResultPolicy({ content: [{ type: 'text', text }], isError: true }, policy.response);
  const audit = { ...(requestAudit ?? {}), ...piiAuditFields(undefined, response) };
  if (response.blocked) {
    return {
      result: piiBlockedResult('response', /** @type {import('./pii/index.mjs').PiiCounts} */ (response.detections)),
      blocked: 'response',
      audit,
    };
  }
  return { result: response.value, blocked: null, audit };
}

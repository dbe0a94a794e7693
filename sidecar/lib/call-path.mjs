// @ts-check
// The per-call work of the sidecar around one upstream tool call: the request
// policy on the arguments, the call itself, the response policy on the result
// and the compact form of JSON results, with the audit members they produce.

import { applyPiiPolicy, applyResultPolicy, piiBlockedResult, piiAuditFields, normalizePolicy } from './pii/index.mjs';
import { applyToonToResult } from './toon.mjs';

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
//   redact:  replaces the projection's secrets in a text: an upstream's own
//            error result ("isError": true) is an error text as a failure's
//            message is, and has them replaced in its texts before the
//            response policy judges it, whatever the policy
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
 * @param {(text: string) => string} [call.redact]
 * @returns {Promise<ToolCallOutcome>}
 */
export async function runToolCall({ policy, args, forward, redact }) {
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
  if (redact !== undefined) upstream = errorTextsRedacted(upstream, redact);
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

// An error result (its "isError" true) with `redact` applied to its texts:
// each text item's text, each embedded resource's text, and every string of
// its structured content (member names too: a client reads them as well).
// Any other result is returned as it is.
/**
 * @param {unknown} result
 * @param {(text: string) => string} redact
 * @returns {unknown}
 */
export function errorTextsRedacted(result, redact) {
  const error = /** @type {any} */ (result);
  if (error === null || typeof error !== 'object' || error.isError !== true) return result;
  const redacted = { ...error };
  if (Array.isArray(error.content)) {
    redacted.content = error.content.map((/** @type {any} */ item) => {
      if (item?.type === 'text' && typeof item.text === 'string') return { ...item, text: redact(item.text) };
      if (item?.type === 'resource' && typeof item.resource?.text === 'string') {
        return { ...item, resource: { ...item.resource, text: redact(item.resource.text) } };
      }
      return item;
    });
  }
  if (error.structuredContent !== undefined) redacted.structuredContent = stringsRedacted(error.structuredContent, redact);
  return redacted;
}

// A JSON value with `redact` applied to each string in it, member names
// included. (A message is nested at most as deep as the transports allow.)
/**
 * @param {unknown} value
 * @param {(text: string) => string} redact
 * @returns {unknown}
 */
function stringsRedacted(value, redact) {
  if (typeof value === 'string') return redact(value);
  if (Array.isArray(value)) return value.map((item) => stringsRedacted(item, redact));
  if (value === null || typeof value !== 'object') return value;
  /** @type {Record<string, unknown>} */
  const out = {};
  for (const [name, member] of Object.entries(value)) out[redact(name)] = stringsRedacted(member, redact);
  return out;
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

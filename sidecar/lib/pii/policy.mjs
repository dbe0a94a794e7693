// @ts-check
// The per-connection policies over messages: a call's arguments and a tool's
// result judged, masked or blocked, the error result given for a blocked
// call, and the audit members that report counts per kind (never values).

import { addCounts, PII_KINDS, PII_POLICIES } from './kinds.mjs';
import { isPlainObject, scanJson } from './json-values.mjs';
import { judgeText } from './judge.mjs';
import { readBlob, replacedBlob, withCharset } from './blobs.mjs';

/** @typedef {import('./kinds.mjs').PiiAuditFields} PiiAuditFields */
/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./kinds.mjs').PiiOutcome} PiiOutcome */
/** @typedef {import('./kinds.mjs').PiiPolicy} PiiPolicy */

/**
 * @param {unknown} policy
 * @returns {PiiPolicy}
 */
export function normalizePolicy(policy) {
  return PII_POLICIES.includes(/** @type {PiiPolicy} */ (policy)) ? /** @type {PiiPolicy} */ (policy) : 'off';
}

// The detection report: counts per kind, kinds in a fixed order; never values.
/**
 * @param {PiiCounts} counts
 * @returns {PiiCounts}
 */
function report(counts) {
  /** @type {PiiCounts} */
  const out = {};
  for (const kind of PII_KINDS) if (counts[kind]) out[kind] = counts[kind];
  return out;
}

/**
 * @param {unknown} detections
 * @returns {number}
 */
export function totalFindings(detections) {
  if (!isPlainObject(detections)) return 0;
  let total = 0;
  for (const v of Object.values(/** @type {PiiCounts} */ (detections))) total += v;
  return total;
}

// Applies one policy to a JSON value.
// Returns { policy, value, detections, blocked }:
//  - "off": the value unchanged, detections null;
//  - "detect-only": the value unchanged, detections the report;
//  - "mask": a copy with every finding replaced by its placeholder;
//  - "block": the value unchanged, blocked true when anything was found.
/**
 * @param {unknown} value
 * @param {unknown} policy
 * @returns {PiiOutcome}
 */
export function applyPiiPolicy(value, policy) {
  const p = normalizePolicy(policy);
  if (p === 'off') return { policy: p, value, detections: null, blocked: false };
  const scanned = scanJson(value, { mask: p === 'mask' });
  return outcome(p, value, scanned.value, scanned.counts);
}

/**
 * @param {PiiPolicy} policy
 * @param {unknown} value
 * @param {unknown} masked
 * @param {PiiCounts} counts
 * @returns {PiiOutcome}
 */
function outcome(policy, value, masked, counts) {
  const detections = report(counts);
  const found = totalFindings(detections) > 0;
  return {
    policy,
    value: policy === 'mask' ? masked : value,
    detections,
    blocked: policy === 'block' && found,
  };
}

// Applies one policy to an MCP tool result, as applyPiiPolicy does, except
// that each text the client reads as text is judged in its decoded view
// (judgeText): a text item's text, and an embedded resource's text or its
// Base64 blob when that holds text (blobs.mjs: in its charset; masked, the
// blob is written again in it, or in UTF-8 with its MIME type saying so). The
// compact form later writes only what was judged here.
/**
 * @param {unknown} result
 * @param {unknown} policy
 * @returns {PiiOutcome}
 */
export function applyResultPolicy(result, policy) {
  const p = normalizePolicy(policy);
  if (p === 'off' || !isPlainObject(result) || !Array.isArray(result.content)) return applyPiiPolicy(result, p);
  const mask = p === 'mask';
  const items = /** @type {unknown[]} */ (result.content);
  /** @type {Map<number, { counts: PiiCounts, emptied: object, put: (item: any) => void }>} */
  const texts = new Map();
  items.forEach((item, k) => {
    const judged = judgeItem(item, mask);
    if (judged !== null) texts.set(k, judged);
  });
  if (texts.size === 0) return applyPiiPolicy(result, p);
  // The rest of the result is scanned without those texts, then they are put back.
  const content = items.map((item, k) => texts.get(k)?.emptied ?? item);
  const scanned = scanJson({ ...result, content }, { mask });
  const counts = scanned.counts;
  for (const judged of texts.values()) addCounts(counts, judged.counts);
  const masked = /** @type {any} */ (scanned.value);
  if (mask) for (const [k, judged] of texts) judged.put(masked.content[k]);
  return outcome(p, result, masked, counts);
}

// The text of one content item judged in its decoded view: its counts, the
// item with that text left empty (for the scan of the rest), and how to put
// the (masked) text back into the scanned copy. Null for an item without text.
/**
 * @param {unknown} item
 * @param {boolean} mask
 * @returns {{ counts: PiiCounts, emptied: object, put: (item: any) => void } | null}
 */
function judgeItem(item, mask) {
  if (!isPlainObject(item)) return null;
  if (item.type === 'text' && typeof item.text === 'string') {
    const judged = judgeText(item.text, { mask });
    return { counts: judged.counts, emptied: { ...item, text: '' }, put: (copy) => { copy.text = judged.text; } };
  }
  if (item.type !== 'resource' || !isPlainObject(item.resource)) return null;
  const resource = item.resource;
  if (typeof resource.text === 'string') {
    const judged = judgeText(resource.text, { mask });
    return {
      counts: judged.counts,
      emptied: { ...item, resource: { ...resource, text: '' } },
      put: (copy) => { copy.resource.text = judged.text; },
    };
  }
  if (typeof resource.blob !== 'string') return null;
  const read = readBlob(resource.blob, resource.mimeType);
  if (read === null) return null;
  const judged = judgedBlob(read, resource.blob, resource.mimeType, mask);
  return {
    counts: judged.counts,
    emptied: { ...item, resource: { ...resource, blob: '' } },
    put: (copy) => {
      copy.resource.blob = judged.blob;
      if (judged.charset !== null) copy.resource.mimeType = withCharset(copy.resource.mimeType, judged.charset);
    },
  };
}

// A blob's text judged: its counts, and the blob masked (`blob` itself when
// nothing is masked), in each reading of it (see replacedBlob).
/**
 * @param {import('./blobs.mjs').BlobText} read
 * @param {string} blob
 * @param {unknown} mimeType
 * @param {boolean} mask
 * @returns {{ counts: PiiCounts, blob: string, charset: string | null }}
 */
function judgedBlob(read, blob, mimeType, mask) {
  /** @type {PiiCounts} */
  const counts = {};
  const written = replacedBlob(
    blob,
    mimeType,
    (text) => {
      const judged = judgeText(text, { mask, depth: 1 });
      addCounts(counts, judged.counts);
      return mask && judged.found > 0 ? (judged.replaced ?? []) : [];
    },
    read,
  );
  return { counts, ...written };
}

/**
 * @param {PiiCounts} detections
 * @returns {string}
 */
function describeCounts(detections) {
  return Object.entries(detections)
    .map(([kind, n]) => `${kind} ×${n}`)
    .join(', ');
}

// The MCP error result given in place of a blocked call ("request": the
// arguments were refused and nothing was sent; "response": the upstream's
// result was withheld). It names the kinds found, never the data.
/**
 * @param {'request' | 'response'} direction
 * @param {PiiCounts} detections
 * @returns {{ content: { type: 'text', text: string }[], isError: true }}
 */
export function piiBlockedResult(direction, detections) {
  const what =
    direction === 'request'
      ? 'The tool call was blocked by the PII policy: its arguments contain personal data'
      : "The tool result was withheld by the PII policy: it contains personal data";
  return {
    content: [{ type: 'text', text: `${what} (${describeCounts(detections)}).` }],
    isError: true,
  };
}

// Audit-event members for the outcomes of the request and response policies
// (either may be absent, for example when the call never reached the
// upstream). Policies are always named; reports only where a scan ran.
/**
 * @param {PiiOutcome | undefined} requestOutcome
 * @param {PiiOutcome | undefined} responseOutcome
 * @returns {PiiAuditFields}
 */
export function piiAuditFields(requestOutcome, responseOutcome) {
  /** @type {PiiAuditFields} */
  const fields = {};
  if (requestOutcome) {
    fields.piiPolicy = requestOutcome.policy;
    if (requestOutcome.detections) fields.piiDetections = requestOutcome.detections;
  }
  if (responseOutcome) {
    fields.responsePiiPolicy = responseOutcome.policy;
    if (responseOutcome.detections) fields.responsePiiDetections = responseOutcome.detections;
  }
  return fields;
}

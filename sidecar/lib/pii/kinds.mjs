// @ts-check
// The kinds of personal data the gateway finds (in priority order), the
// policies a connection may set, the placeholder a finding is masked with,
// and the shapes the readers share: findings, counts per kind, outcomes.

// Kinds in priority order: where two findings overlap, the earlier kind wins.
export const PII_KINDS = Object.freeze([
  'EMAIL',
  'CREDIT_CARD',
  'JP_MY_NUMBER',
  'US_SSN',
  'IP_ADDRESS',
  'PHONE_NUMBER',
]);

export const PII_POLICIES = Object.freeze(['off', 'mask', 'block', 'detect-only']);

/** @typedef {'off' | 'mask' | 'block' | 'detect-only'} PiiPolicy */
/** @typedef {Record<string, number>} PiiCounts kind -> number of findings */
/** @typedef {{ kind: string, start: number, end: number }} PiiFinding */
/** @typedef {(c: number) => boolean} CharTest */
/** @typedef {(text: string, i: number) => number} TryAt the end of a finding at `i`, or -1 */
/** @typedef {{ digits: number[], start: number, end: number, sep: string | null }} DigitGroup the separator before the group ("" glued, null first) */
/** @typedef {DigitGroup & { paren: boolean, closeEnd: number }} PhoneGroup */
/**
 * The outcome of one policy on a value.
 * @typedef {object} PiiOutcome
 * @property {PiiPolicy} policy
 * @property {unknown} value
 * @property {PiiCounts | null} detections
 * @property {boolean} blocked
 */
/**
 * @typedef {object} PiiAuditFields
 * @property {PiiPolicy} [piiPolicy]
 * @property {PiiCounts} [piiDetections]
 * @property {PiiPolicy} [responsePiiPolicy]
 * @property {PiiCounts} [responsePiiDetections]
 */

/**
 * @param {string} kind
 * @returns {string}
 */
export function placeholderFor(kind) {
  return `[${kind}]`;
}

/**
 * @param {PiiCounts} into
 * @param {PiiCounts} from
 */
export function addCounts(into, from) {
  for (const [kind, n] of Object.entries(from)) into[kind] = (into[kind] ?? 0) + n;
}

// @ts-check
// Personal-data detection and the per-connection PII policies of the sidecar.
//
// Every detector is a hand-written scanner that looks at a bounded window from
// each candidate position, so a text of n characters costs O(n) whatever it
// holds: no regular expression with backtracking runs over outside text.
// Found values are never kept beyond the span offsets, never logged and never
// put into a report: reports carry counts per kind only.
//
// This module is the folder's public face; judge.mjs says which module reads
// what.

export { PII_KINDS, PII_POLICIES, placeholderFor } from './kinds.mjs';
export { detectorView } from './characters.mjs';
export { luhnValid } from './cards.mjs';
export { myNumberValid } from './national-numbers.mjs';
export { countPii, findPii, maskName, maskText } from './find.mjs';
export { scanJson, scanJsonText } from './json-values.mjs';
export { jsonSpans } from './json-spans.mjs';
export { judgeText, VIEW_LAYERS } from './judge.mjs';
export { keptCuts, maskedNameView, maskedUntilClean } from './clean.mjs';
export {
  applyPiiPolicy,
  applyResultPolicy,
  normalizePolicy,
  piiAuditFields,
  piiBlockedResult,
  totalFindings,
} from './policy.mjs';

/** @typedef {import('./kinds.mjs').PiiPolicy} PiiPolicy */
/** @typedef {import('./kinds.mjs').PiiCounts} PiiCounts */
/** @typedef {import('./kinds.mjs').PiiFinding} PiiFinding */
/** @typedef {import('./kinds.mjs').PiiOutcome} PiiOutcome */
/** @typedef {import('./kinds.mjs').PiiAuditFields} PiiAuditFields */

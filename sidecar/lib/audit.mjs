// Audit markers: one standard-error line per tool call,
// "@@HALVIX_AUDIT@@" + Base64url (no padding) of the JSON audit event.

export const AUDIT_MARKER = '@@HALVIX_AUDIT@@';
const ERROR_SUMMARY_MAX = 500;

export function auditMarkerLine(event) {
  return AUDIT_MARKER + Buffer.from(JSON.stringify(event), 'utf8').toString('base64url');
}

/**
 * The audit event of one call, with every field the application's intake reads.
 * `redact` replaces secrets in the error summary.
 */
export function auditEvent({
  toolName,
  startedAt,
  finishedAt,
  argumentsValue,
  result,
  isSuccess,
  httpStatus,
  errorSummary,
  client,
  policy,
  piiDetections = null,
  responsePiiDetections = null,
  redact = (t) => t,
}) {
  const event = {
    toolName,
    durationMs: Math.max(0, Math.round(finishedAt - startedAt)),
    inputBytes: jsonBytes(argumentsValue ?? {}),
    outputBytes: result === undefined ? 0 : jsonBytes(result),
    isSuccess,
    httpStatus,
    piiDetections,
    responsePiiDetections,
    piiPolicy: policy?.request ?? 'off',
    responsePiiPolicy: policy?.response ?? 'off',
  };
  if (errorSummary !== undefined && errorSummary !== null) {
    event.errorSummary = Array.from(redact(String(errorSummary))).slice(0, ERROR_SUMMARY_MAX).join('');
  }
  if (client?.name) event.clientName = client.name;
  if (client?.version) event.clientVersion = client.version;
  return event;
}

function jsonBytes(value) {
  try {
    return Buffer.byteLength(JSON.stringify(value) ?? '', 'utf8');
  } catch {
    return 0;
  }
}

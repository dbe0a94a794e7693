// @ts-check
// Percent-encoding: the runs of escapes in a text, and the text a run spells
// in UTF-8.

export const PERCENT_ESCAPE = /%[0-9A-Fa-f]{2}/;
export const PERCENT_RUNS = /(?:%[0-9A-Fa-f]{2})+/g;

const UTF8 = new TextDecoder('utf-8', { fatal: true });

// The text with each run of percent escapes that spells UTF-8 decoded; a run
// that does not is left as written.
/**
 * @param {string} text
 * @returns {string}
 */
export function percentDecoded(text) {
  return text.replace(PERCENT_RUNS, (run) => percentRunText(run) ?? run);
}

// The text a run of percent escapes spells in UTF-8, or null.
/**
 * @param {string} run
 * @returns {string | null}
 */
export function percentRunText(run) {
  const bytes = new Uint8Array(run.length / 3);
  for (let k = 0; k < bytes.length; k++) bytes[k] = parseInt(run.slice(3 * k + 1, 3 * k + 3), 16);
  try {
    return UTF8.decode(bytes);
  } catch {
    return null;
  }
}

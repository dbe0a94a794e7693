// @ts-check
// Texts that are kept (a log line, the audit record's summary and names):
// masked until a reading of them finds nothing.

import { judgeText } from './judge.mjs';
import { PERCENT_RUNS } from './percent.mjs';

// How many times maskedUntilClean masks a text before it stops decoding it.
const MASK_ROUNDS = 6;

// A text masked until a reading of it finds nothing, for a text that is kept
// (a log line, an audit record's summary and names; `names`: read as a name). Masking writes a percent-encoded
// text as its decoded view, which brings what lay one layer further down
// within reach, and masking a value may show a neighbour it hid: each round
// reads the text the last one wrote. `prepare` is applied before each reading
// (a caller's own change: secrets replaced, line breaks flattened), so the
// text returned is one a reading found clean. After MASK_ROUNDS rounds that
// each found something, what is still percent-encoded lies deeper than any
// reader goes for data: each run of escapes is left out (written as "…").
/**
 * @param {string} text
 * @param {{ prepare?: (text: string) => string, names?: boolean }} [options]
 * @returns {string}
 */
export function maskedUntilClean(text, { prepare = (t) => t, names = false } = {}) {
  let current = text;
  for (let round = 0; round < 2 * MASK_ROUNDS; round++) {
    if (round === MASK_ROUNDS) current = current.replace(PERCENT_RUNS, '…');
    current = prepare(current);
    const judged = judgeText(current, { mask: true, names });
    if (judged.found === 0) return current;
    current = judged.text;
  }
  return prepare(current);
}

// A name (a tool's, a client's name or version) judged in its decoded view
// and masked: "card%204111%201111%201111%201111" is read decoded.
/**
 * @param {string} name
 * @returns {string}
 */
export function maskedNameView(name) {
  return maskedUntilClean(name, { names: true });
}

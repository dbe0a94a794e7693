// @ts-check
// Numbers standing on their own in a text, read by their value: those that
// JavaScript writes otherwise than they are written, with the text sent for
// their value.

import { sentNumberText } from '../json-numbers.mjs';

// A number standing on its own in a text (not part of a word, a version or a
// date): what a reader of a table or a sentence reads as a number.
const WRITTEN_NUMBER = /(?<![\p{L}\p{N}\p{M}_.+\-])-?[0-9]+(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?(?![\p{L}\p{N}\p{M}_]|\.[0-9])/gu;

// Each number standing on its own in `text` that is written otherwise than
// JavaScript writes its value (with a fraction or an exponent): where it
// stands, and the text sent for its value. In order.
/**
 * @param {string} text
 * @returns {Generator<{ start: number, end: number, sent: string }>}
 */
export function* numbersWrittenOtherwise(text) {
  for (const m of text.matchAll(WRITTEN_NUMBER)) {
    const written = m[0];
    const start = /** @type {number} */ (m.index);
    const end = start + written.length;
    if (!/[.eE]/.test(written)) continue;
    const sent = sentNumberText(Number(written));
    if (sent === written) continue;
    yield { start, end, sent };
  }
}

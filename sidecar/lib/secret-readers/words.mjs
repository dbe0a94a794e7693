// @ts-check
// The words of a value as a shell parts a command line: runs of characters
// other than white space, where "..." and '...' group what they hold (white
// space too) and are taken off, so that a flag's quoted value with spaces is
// one word. A quote that closes nowhere is a character of its word, and so
// is one inside a word after a letter or a digit (an apostrophe: "it's"),
// but in an option's word ('-p"pw"').
//
// The readers of command lines, connect strings and properties all read a
// value's words: the words of the last value read are kept for the next
// reader of the same value. Each quote's closing one is found by a pointer
// that only moves forward, so a value is read once, whatever its quotes.

/**
 * @typedef {{ text: string, quoted: boolean, literal: boolean }} Word
 * `quoted`: part of the word was quoted; `literal`: part of it was quoted
 * with '...' (which a shell takes as written, "$NAME" too).
 */

/** @type {string | null} */
let lastValue = null;
/** @type {Word[]} */
let lastWords = [];

/**
 * @param {number} c
 * @returns {boolean}
 */
export function isWhiteSpace(c) {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d || c === 0x0b || c === 0x0c;
}

/**
 * The words of a value (see the top of this file).
 * @param {string} value
 * @returns {Word[]}
 */
export function shellWords(value) {
  if (value === lastValue) return lastWords;
  /** @type {Word[]} */
  const words = [];
  const n = value.length;
  // The next place of each quote at or after a place (-2: not looked for
  // yet; -1: none).
  /** @type {Record<string, number>} */
  const nextQuote = { '"': -2, "'": -2 };
  const closeAt = (/** @type {string} */ quote, /** @type {number} */ from) => {
    const at = nextQuote[quote];
    if (at === -1 || at >= from) return at;
    return (nextQuote[quote] = value.indexOf(quote, from));
  };
  let i = 0;
  while (i < n) {
    while (i < n && isWhiteSpace(value.charCodeAt(i))) i++;
    if (i >= n) break;
    // A word without quotes, as most are, is a slice of the value.
    const start = i;
    while (i < n && !isWhiteSpace(value.charCodeAt(i)) && value.charCodeAt(i) !== 0x22 && value.charCodeAt(i) !== 0x27) i++;
    if (i >= n || isWhiteSpace(value.charCodeAt(i))) {
      words.push({ text: value.slice(start, i), quoted: false, literal: false });
      continue;
    }
    let text = '';
    let quoted = false;
    let literal = false;
    let piece = start;
    while (i < n) {
      const c = value.charCodeAt(i);
      if (isWhiteSpace(c)) break;
      // (A quote inside a word, after a letter or a digit, is an apostrophe:
      // "it's", "O'Brien"; but an option's value may be quoted glued to it.)
      if ((c === 0x22 || c === 0x27) && (i === start || !isLetterOrDigit(value.charCodeAt(i - 1)) || value.charCodeAt(start) === 0x2d)) {
        const quote = value[i];
        const close = closeAt(quote, i + 1);
        if (close > i) {
          text += value.slice(piece, i) + value.slice(i + 1, close);
          quoted = true;
          if (c === 0x27) literal = true;
          i = close + 1;
          piece = i;
          continue;
        }
      }
      i++;
    }
    text += value.slice(piece, i);
    words.push({ text, quoted, literal });
  }
  lastValue = value;
  lastWords = words;
  return words;
}

// The longest placeholder read: "$NAME", "${NAME}", "$(command)", "%NAME%"
// and "<password>" are short.
const PLACEHOLDER_LENGTH = 256;
const PLACEHOLDER = /^(?:\$[A-Za-z_][A-Za-z0-9_]*|\$\{[^{}]*\}|\$\([^()]*\)|%[A-Za-z_][A-Za-z0-9_]*%|<[^<>]*>)$/;

/**
 * Whether a word stands for a value that a shell, a program or a reader
 * puts in its place ("$DB_PASSWORD", "${NPM_TOKEN}", "%API_KEY%",
 * "<password>"): no credential itself. A text quoted with '...' (`literal`)
 * is taken as written.
 * @param {string} text
 * @param {boolean} literal
 * @returns {boolean}
 */
export function isPlaceholder(text, literal) {
  return !literal && text.length <= PLACEHOLDER_LENGTH && PLACEHOLDER.test(text);
}

/**
 * A word's value after the key or flag it may start with ("userid=hr/pw@db",
 * "--dsn=app:pw@tcp(db)/app", "-Dmail.users=..."): the text after the first
 * "=" when only dashes and key characters (letters, digits, "_", ".", "-")
 * stand before it; the word itself otherwise.
 * @param {string} word
 * @returns {string}
 */
export function afterKey(word) {
  const n = word.length;
  let k = 0;
  while (k < n && word.charCodeAt(k) === 0x2d) k++;
  const start = k;
  while (k < n && isKeyChar(word.charCodeAt(k))) k++;
  return k > start && word.charCodeAt(k) === 0x3d ? word.slice(k + 1) : word;
}

/**
 * @param {number} c
 * @returns {boolean}
 */
function isLetterOrDigit(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a);
}

/**
 * @param {number} c
 * @returns {boolean} a letter, a digit, "_", "." or "-"
 */
export function isKeyChar(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x2e || c === 0x2d;
}

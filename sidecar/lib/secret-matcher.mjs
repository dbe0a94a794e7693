// @ts-check
// Finding many secrets in a text in one reading of it, and replacing the
// characters they stand in.

const REDACTED = '[REDACTED]';

// A secret of fewer characters than this, or one made only of word
// characters (letters, combining marks, digits and "_", by their Unicode
// properties), is replaced only where it stands whole: not where a word
// character stands right before its first character when that is one too,
// nor right after its last when that is one. So a short value taken for a
// secret ("id", "1", "dev") hides that value, not the words and numbers that
// hold it ("invalid", "2024-0115", "devices"). The same holds in each decoded
// view, by the characters that view reads around it. Scripts written without
// spaces between words (Han, Hiragana, Katakana) have no word characters in
// this sense: a secret stands whole beside them ("環境はdevです").
const LEAST_LOOSE = 8;
const WORD_CHARACTER = /^(?![\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}])[\p{L}\p{M}\p{N}_]$/u;
const WORD_ONLY = /^[\p{L}\p{M}\p{N}_]+$/u;
// Word characters among the first 128 code points.
const ASCII_WORD = Uint8Array.from({ length: 128 }, (_, c) => (WORD_CHARACTER.test(String.fromCharCode(c)) ? 1 : 0));

/**
 * Whether the character that ends at `at` (a UTF-16 unit, or a pair that
 * ends there) is a word character.
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function wordEndsAt(text, at) {
  if (at < 0 || at >= text.length) return false;
  const c = text.charCodeAt(at);
  if (c < 128) return ASCII_WORD[c] === 1;
  if (c >= 0xdc00 && c <= 0xdfff && at > 0) {
    const high = text.charCodeAt(at - 1);
    if (high >= 0xd800 && high <= 0xdbff) return WORD_CHARACTER.test(text.slice(at - 1, at + 1));
  }
  return WORD_CHARACTER.test(text[at]);
}

/**
 * Whether the character that starts at `at` is a word character.
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function wordStartsAt(text, at) {
  if (at < 0 || at >= text.length) return false;
  const c = text.charCodeAt(at);
  if (c < 128) return ASCII_WORD[c] === 1;
  return WORD_CHARACTER.test(String.fromCodePoint(/** @type {number} */ (text.codePointAt(at))));
}

/**
 * The places where any of a set of texts stands in a text, found in one
 * reading of it (an Aho-Corasick automaton over UTF-16 units): its time is
 * linear in the text, whatever the number of texts. At each place where some
 * stand, the longest that may stand there (see LEAST_LOOSE) is given.
 */
export class SecretMatcher {
  /** @param {string[]} texts */
  constructor(texts) {
    // The trie: node 0 is the root; the edge from `node` by the unit `c` is
    // edges.get(node * 65536 + c), the root's rootEdges[c] (0: none).
    /** @type {Map<number, number>} */
    this.edges = new Map();
    this.rootEdges = new Int32Array(65536);
    const depth = [0];
    const parent = [0];
    const origin = [0]; // the index of a text that the node's characters start
    /** @type {number[][]} */
    const children = [[]];
    /** @type {Map<number, boolean>} */
    const ends = new Map(); // node -> whether the text that ends there is replaced only where it stands whole
    texts.forEach((text, index) => {
      let node = 0;
      for (let k = 0; k < text.length; k++) {
        const c = text.charCodeAt(k);
        let next = this.edge(node, c);
        if (next === 0) {
          next = depth.length;
          depth.push(k + 1);
          parent.push(node);
          origin.push(index);
          children.push([]);
          children[node].push(next);
          if (node === 0) this.rootEdges[c] = next;
          else this.edges.set(node * 65536 + c, next);
        }
        node = next;
      }
      ends.set(node, text.length < LEAST_LOOSE || WORD_ONLY.test(text));
    });
    const count = depth.length;
    this.depth = Int32Array.from(depth);
    this.fail = new Int32Array(count);
    // Whether a text ends at the node: 1 replaced wherever it stands, 2 only
    // where it stands whole; 0 none.
    this.own = new Uint8Array(count);
    for (const [node, whole] of ends) this.own[node] = whole ? 2 : 1;
    // Whether the node's first character is a word character.
    this.startsWord = new Uint8Array(count);
    // Of the texts that end at the node's proper suffixes: the length of the
    // longest that is replaced wherever it stands (`loose`), and of the
    // longest that is replaced only where it stands whole and whose start
    // stands whole within the node's characters (`whole`); 0: none.
    this.loose = new Int32Array(count);
    this.whole = new Int32Array(count);
    // Breadth first: a node's failure link goes to a shallower node.
    const queue = [...children[0]];
    for (let head = 0; head < queue.length; head++) {
      const node = queue[head];
      const text = texts[origin[node]];
      this.startsWord[node] = wordStartsAt(text, 0) ? 1 : 0;
      if (parent[node] !== 0) {
        const c = text.charCodeAt(depth[node] - 1);
        let back = this.fail[parent[node]];
        let next = this.edge(back, c);
        while (next === 0 && back !== 0) {
          back = this.fail[back];
          next = this.edge(back, c);
        }
        this.fail[node] = next;
      }
      const f = this.fail[node];
      this.loose[node] = this.own[f] === 1 ? depth[f] : this.loose[f];
      // The character before the suffix's text, within the node's characters.
      const startsWhole = this.own[f] === 2 && (this.startsWord[f] === 0 || !wordEndsAt(text, depth[node] - depth[f] - 1));
      this.whole[node] = startsWhole ? depth[f] : this.whole[f];
      for (const child of children[node]) queue.push(child);
    }
  }

  /**
   * @param {number} node
   * @param {number} c
   * @returns {number} the node the edge by `c` goes to, 0 when none
   */
  edge(node, c) {
    return node === 0 ? this.rootEdges[c] : (this.edges.get(node * 65536 + c) ?? 0);
  }

  /**
   * Calls `found(at, last)` with the first and the last unit of the longest
   * text that may stand at each place of `text` where one ends, in order.
   * @param {string} text
   * @param {(at: number, last: number) => void} found
   */
  forEach(text, found) {
    const { rootEdges, fail, own, depth, loose, whole, startsWord } = this;
    let node = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      let next = node === 0 ? rootEdges[c] : this.edge(node, c);
      while (next === 0 && node !== 0) {
        node = fail[node];
        next = node === 0 ? rootEdges[c] : this.edge(node, c);
      }
      node = next;
      if (node === 0) continue;
      const kind = own[node];
      if (kind === 0 && loose[node] === 0 && whole[node] === 0) continue;
      // A text that stands only whole ends here when the character after it
      // is no word character, or its own last one is none.
      const endsWhole = !wordEndsAt(text, i) || !wordStartsAt(text, i + 1);
      let length = 0;
      if (kind === 1 || (kind === 2 && endsWhole && (startsWord[node] === 0 || !wordEndsAt(text, i - depth[node])))) {
        length = depth[node];
      } else {
        length = endsWhole ? Math.max(loose[node], whole[node]) : loose[node];
      }
      if (length > 0) found(i - length + 1, i);
    }
  }
}

/**
 * The spans of a text that the secrets stand in, each replaced by
 * "[REDACTED]", in order: `reach[k]` is how far those that start at `k`
 * reach (0: none); spans that overlap are replaced as one.
 * @param {Int32Array} reach
 * @returns {import('./pii/positions.mjs').Replacement[]}
 */
export function reachedSpans(reach) {
  /** @type {import('./pii/positions.mjs').Replacement[]} */
  const spans = [];
  for (let k = 0; k < reach.length; k++) {
    if (reach[k] === 0) continue;
    let end = reach[k];
    for (let j = k + 1; j < end; j++) if (reach[j] > end) end = reach[j];
    spans.push({ start: k, end, masked: REDACTED });
    k = end - 1;
  }
  return spans;
}

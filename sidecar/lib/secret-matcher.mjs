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

// A node's flags: whether a text ends there (OWN: replaced wherever it
// stands, WHOLE_ONLY: only where it stands whole), whether its first
// character is a word character, and whether the node made right after it is
// its child.
const OWN = 1;
const WHOLE_ONLY = 2;
const ENDS = OWN | WHOLE_ONLY;
const STARTS_WORD = 4;
const NEXT_IS_CHILD = 8;

/**
 * The places where any of a set of texts stands in a text, found in one
 * reading of it (an Aho-Corasick automaton over UTF-16 units): its time is
 * linear in the text, whatever the number of texts. At each place where some
 * stand, the longest that may stand there (see LEAST_LOOSE) is given.
 *
 * The automaton is kept in typed arrays, with no object per node or edge:
 * building it takes time and memory linear in the texts' total length (13
 * bytes a unit where every text is shorter than 65536 units, 19 otherwise,
 * and some 40 a text), whatever their number and length. The texts from
 * `looseFrom` on are replaced wherever they stand, whatever their length and
 * characters (the pieces a long text is looked for as: see secrets.mjs).
 * The texts are added one after the other, each making the nodes it
 * does not share with one before it, in a row: the edge into each of those
 * but the first goes from the node made just before it (NEXT_IS_CHILD). The
 * other edges (at most one a text) are in a hash table, but the root's: a
 * table by unit, in pages of 256 units, one for each first unit's high byte
 * (`rootPage`; page 0 holds no edge).
 */
export class SecretMatcher {
  /**
   * @param {string[]} texts
   * @param {number} [looseFrom] the first of the texts that are replaced
   *   wherever they stand (none by default)
   */
  constructor(texts, looseFrom = texts.length) {
    let total = 0;
    let longest = 0;
    for (const text of texts) {
      total += text.length;
      if (text.length > longest) longest = text.length;
    }
    // Node 0 is the root; there are at most as many others as the texts' units.
    const capacity = total + 1;
    // Lengths of texts: in 16 bits where every text is that short.
    const Lengths = longest < 0x10000 ? Uint16Array : Int32Array;
    // The unit of the edge into the node, and how many units its characters are.
    this.unit = new Uint16Array(capacity);
    this.depth = new Lengths(capacity);
    this.flags = new Uint8Array(capacity);
    this.fail = new Int32Array(capacity);
    // Of the texts that end at the node's proper suffixes: the length of the
    // longest that is replaced wherever it stands (`loose`), and of the
    // longest that is replaced only where it stands whole and whose start
    // stands whole within the node's characters (`whole`); 0: none.
    this.loose = new Lengths(capacity);
    this.whole = new Lengths(capacity);
    this.rootPage = new Int32Array(256);
    let pages = 1;
    for (const text of texts) {
      const high = text.charCodeAt(0) >>> 8;
      if (text.length > 0 && this.rootPage[high] === 0) this.rootPage[high] = 256 * pages++;
    }
    this.rootEdges = new Int32Array(256 * pages);
    // The other edges that do not go to the node made right after their own:
    // an open-addressing hash table (linear probing) of two slots or more a
    // text, each slot the node the edge goes from and the one it goes to (0:
    // empty). The seed keeps texts chosen against the hash from piling their
    // edges up in one run of slots.
    let bits = 4;
    while (2 ** bits < 2 * texts.length) bits++;
    this.slots = new Int32Array(2 ** (bits + 1));
    this.mask = 2 ** bits - 1;
    this.shift = 32 - bits;
    this.seed = (Math.random() * 0x100000000) | 0;
    this.link(texts, this.added(texts, looseFrom));
  }

  /**
   * Adds the texts' nodes and edges, and marks where each ends.
   * @param {string[]} texts
   * @param {number} looseFrom the first of the texts replaced wherever they stand
   * @returns {Int32Array} the first node each text made (those it made follow it in a row)
   */
  added(texts, looseFrom) {
    const { unit, depth, flags, rootPage, rootEdges, slots, mask } = this;
    const first = new Int32Array(texts.length);
    let count = 1;
    for (let t = 0; t < texts.length; t++) {
      const text = texts[t];
      first[t] = count;
      if (text.length === 0) continue;
      const startsWord = wordStartsAt(text, 0) ? STARTS_WORD : 0;
      let node = 0;
      for (let k = 0; k < text.length; k++) {
        const c = text.charCodeAt(k);
        // (The node made last has no edges yet.)
        let next = node !== 0 && node === count - 1 ? 0 : this.edge(node, c);
        if (next === 0) {
          next = count++;
          unit[next] = c;
          depth[next] = k + 1;
          flags[next] = startsWord;
          if (node === 0) rootEdges[rootPage[c >>> 8] + (c & 255)] = next;
          else if (node === next - 1) flags[node] |= NEXT_IS_CHILD;
          else {
            let slot = this.slotOf(node, c);
            while (slots[2 * slot + 1] !== 0) slot = (slot + 1) & mask;
            slots[2 * slot] = node;
            slots[2 * slot + 1] = next;
          }
        }
        node = next;
      }
      // (A text given twice, once replaced wherever it stands, is replaced so.)
      if (t >= looseFrom || (text.length >= LEAST_LOOSE && !WORD_ONLY.test(text))) flags[node] = (flags[node] & ~WHOLE_ONLY) | OWN;
      else if ((flags[node] & OWN) === 0) flags[node] |= WHOLE_ONLY;
    }
    return first;
  }

  /**
   * Sets the failure links, depth by depth (a node's goes to a shallower
   * node), and what ends at each node's suffixes: every text is read a unit
   * at a time, all of them at one depth before the next, and each node is
   * linked when the text that made it reaches it, that text in hand.
   * @param {string[]} texts
   * @param {Int32Array} first the first node each text made
   */
  link(texts, first) {
    const { depth, flags, fail, loose, whole } = this;
    // The texts not yet read to their end, and the node each has reached.
    const live = new Int32Array(texts.length);
    const at = new Int32Array(texts.length);
    let liveCount = 0;
    for (let t = 0; t < texts.length; t++) if (texts[t].length > 0) live[liveCount++] = t;
    for (let k = 0; liveCount > 0; k++) {
      let kept = 0;
      for (let l = 0; l < liveCount; l++) {
        const t = live[l];
        const text = texts[t];
        const parent = at[t];
        const c = text.charCodeAt(k);
        const node = this.edge(parent, c);
        at[t] = node;
        if (k + 1 < text.length) live[kept++] = t;
        if (node < first[t]) continue;
        if (parent !== 0) {
          let back = fail[parent];
          let next = this.edge(back, c);
          while (next === 0 && back !== 0) {
            back = fail[back];
            next = this.edge(back, c);
          }
          fail[node] = next;
        }
        const f = fail[node];
        const ends = flags[f] & ENDS;
        loose[node] = ends === OWN ? depth[f] : loose[f];
        // The character before the suffix's text, within the node's characters.
        const startsWhole = ends === WHOLE_ONLY && ((flags[f] & STARTS_WORD) === 0 || !wordEndsAt(text, k - depth[f]));
        whole[node] = startsWhole ? depth[f] : whole[f];
      }
      liveCount = kept;
    }
  }

  /**
   * @param {number} node
   * @param {number} c
   * @returns {number} the first slot of the hash table to look at for the edge from `node` (not the root) by `c`
   */
  slotOf(node, c) {
    return Math.imul(Math.imul(node ^ this.seed, 0x9e3779b1) ^ c, 0x85ebca6b) >>> this.shift;
  }

  /**
   * @param {number} node
   * @param {number} c
   * @returns {number} the node the edge by `c` goes to, 0 when none
   */
  edge(node, c) {
    if (node === 0) return this.rootEdges[this.rootPage[c >>> 8] + (c & 255)];
    const { slots, unit, mask } = this;
    if ((this.flags[node] & NEXT_IS_CHILD) !== 0 && unit[node + 1] === c) return node + 1;
    for (let slot = this.slotOf(node, c); ; slot = (slot + 1) & mask) {
      const child = slots[2 * slot + 1];
      if (child === 0 || (slots[2 * slot] === node && unit[child] === c)) return child;
    }
  }

  /**
   * Calls `found(at, last)` with the first and the last unit of the longest
   * text that may stand at each place of `text` where one ends, in order.
   * @param {string} text
   * @param {(at: number, last: number) => void} found
   */
  forEach(text, found) {
    const { rootPage, rootEdges, slots, mask, shift, seed, unit, flags, fail, depth, loose, whole } = this;
    let node = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      let next = 0;
      // The edge by `c` from the node, or from its failure links in turn.
      for (;;) {
        if (node === 0) {
          next = rootEdges[rootPage[c >>> 8] + (c & 255)];
          break;
        }
        if ((flags[node] & NEXT_IS_CHILD) !== 0 && unit[node + 1] === c) {
          next = node + 1;
          break;
        }
        for (let slot = Math.imul(Math.imul(node ^ seed, 0x9e3779b1) ^ c, 0x85ebca6b) >>> shift; ; slot = (slot + 1) & mask) {
          next = slots[2 * slot + 1];
          if (next === 0 || (slots[2 * slot] === node && unit[next] === c)) break;
        }
        if (next !== 0) break;
        node = fail[node];
      }
      node = next;
      if (node === 0) continue;
      const kind = flags[node] & ENDS;
      if (kind === 0 && loose[node] === 0 && whole[node] === 0) continue;
      // A text that stands only whole ends here when the character after it
      // is no word character, or its own last one is none.
      const endsWhole = !wordEndsAt(text, i) || !wordStartsAt(text, i + 1);
      let length = 0;
      if (kind === OWN || (kind === WHOLE_ONLY && endsWhole && ((flags[node] & STARTS_WORD) === 0 || !wordEndsAt(text, i - depth[node])))) {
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

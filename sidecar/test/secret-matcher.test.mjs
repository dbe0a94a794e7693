// The secret matcher's automaton against a plain search: for random sets of
// secrets and random texts, the places it gives are those that
// String.prototype.indexOf finds for every secret, the longest that may stand
// at each place it ends (a short or word-only secret only where it stands
// whole), and the spans the secrets are replaced in are those the plain
// search's finds cover. Seeded, so a failure is repeated by its seed; the
// characters are such that the automaton's tables by UTF-16 unit and by its
// high and low bytes are put to the test: Latin letters with diacritics, CJK,
// characters beyond the BMP (emoji, a Han one and a letter), a combining
// mark, and characters whose low byte is that of another one in the texts
// ("š" U+0161 beside "a" U+0061, "乡" U+4E61).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SecretMatcher } from '../lib/secret-matcher.mjs';
import { Secrets } from '../lib/secrets.mjs';

// The matcher's terms (its doc comment): a secret shorter than this many
// UTF-16 units, or made only of word characters, stands only whole.
const LEAST_LOOSE = 8;
const WORD = /^(?![\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}])[\p{L}\p{M}\p{N}_]$/u;
const WORD_ONLY = /^[\p{L}\p{M}\p{N}_]+$/u;

// The characters secrets and texts are made of: none that reads as an escape
// ("%", "+", "\"), so that the secrets are looked for as written only.
const ALPHABET = [
  ...'abcxyz019_-./ :',
  ...'éöšāŁß', // U+0161 and U+0101 share their low byte with "a" and U+0001, "Ł" U+0141 with "A"
  'e\u0301', // "e" and a combining mark: a word of two characters
  ...'中乡文あカ한', // "乡" U+4E61; Hangul is written with spaces, its letters are word characters
  '😀', '🔑', '👡', // U+1F461: its low surrogate's low byte is that of "a"
  '𠀀', '𝒜', // a Han character and a letter beyond the BMP
];

/** A small linear congruential generator: below(n) is an integer in [0, n). */
function generator(seed) {
  let state = seed >>> 0;
  const below = (n) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor((state / 2 ** 32) * n);
  };
  return { below, pick: (items) => items[below(items.length)] };
}

/**
 * A character whose UTF-16 unit has the low byte of `ch`'s and another high
 * byte (none beyond the BMP): an edge from the root by it is looked for in
 * another page of the root's table, at the same place.
 */
function sibling(ch, { pick }) {
  const c = ch.charCodeAt(0);
  if (c >= 0xd800 && c <= 0xdfff) return ch;
  const other = c ^ (pick([0x01, 0x20, 0x30, 0x4e]) << 8);
  return other >= 0xd800 && other <= 0xdfff ? ch : String.fromCharCode(other) + ch.slice(1);
}

/** Code points of `text` (so that slices never split a surrogate pair). */
const points = (text) => [...text];

function randomWord(random, least, most) {
  const { below, pick } = random;
  const letters = ALPHABET.filter((ch) => WORD_ONLY.test(ch));
  const from = below(3) === 0 ? letters : ALPHABET;
  let word = '';
  for (let n = least + below(most - least + 1); n > 0; n--) word += pick(from);
  return word;
}

/**
 * A set of secrets: fresh ones, and ones that share a prefix or a suffix
 * with one before them, lie inside one, or hold one.
 */
function randomSecrets(random) {
  const { below, pick } = random;
  const secrets = [];
  for (let n = 1 + below(10); secrets.length < n; ) {
    const before = secrets.length > 0 ? points(pick(secrets)) : null;
    const cut = before ? 1 + below(before.length) : 0;
    let secret;
    switch (before ? below(6) : 0) {
      case 0:
        secret = randomWord(random, 1, 16);
        break;
      case 1: // the same prefix
        secret = before.slice(0, cut).join('') + randomWord(random, 1, 6);
        break;
      case 2: // the same suffix
        secret = randomWord(random, 1, 6) + before.slice(cut - 1).join('');
        break;
      case 3: // inside it
        secret = before.slice(below(cut), cut).join('');
        break;
      case 4: // holding it
        secret = randomWord(random, 0, 3) + before.join('') + randomWord(random, 0, 3);
        break;
      default: // its first character's sibling, then the rest of it
        secret = sibling(before[0], random) + before.slice(1).join('');
    }
    if (secret.length > 0 && !secrets.includes(secret)) secrets.push(secret);
  }
  return secrets;
}

/**
 * A text of random characters and the secrets, whole, in part, and with a
 * character changed for its sibling (the first most often).
 */
function randomText(random, secrets) {
  const { below, pick } = random;
  let text = '';
  for (let n = below(8); n > 0; n--) {
    const secret = points(pick(secrets));
    switch (below(5)) {
      case 0:
        text += randomWord(random, 1, 4);
        break;
      case 1:
        text += secret.join('');
        break;
      case 2: {
        const at = below(2) === 0 ? 0 : below(secret.length);
        text += [...secret.slice(0, at), sibling(secret[at], random), ...secret.slice(at + 1)].join('');
        break;
      }
      case 3:
        text += secret.slice(0, 1 + below(secret.length)).join('');
        break;
      default:
        text += secret.slice(below(secret.length)).join('');
    }
  }
  return text;
}

/** The character that ends right before `at` ('' at the start). */
function characterBefore(text, at) {
  if (at === 0) return '';
  const c = text.charCodeAt(at - 1);
  if (c >= 0xdc00 && c <= 0xdfff && at >= 2) {
    const high = text.charCodeAt(at - 2);
    if (high >= 0xd800 && high <= 0xdbff) return text.slice(at - 2, at);
  }
  return text[at - 1];
}

/** The character that starts at `at` ('' at the end). */
const characterAt = (text, at) => (at < text.length ? String.fromCodePoint(text.codePointAt(at)) : '');

/** Whether `secret`, found at `at` in `text`, may stand there. */
function stands(text, secret, at) {
  if (secret.length >= LEAST_LOOSE && !WORD_ONLY.test(secret)) return true;
  const end = at + secret.length;
  const joinsBefore = WORD.test(characterBefore(text, at)) && WORD.test(characterAt(secret, 0));
  const joinsAfter = WORD.test(characterBefore(secret, secret.length)) && WORD.test(characterAt(text, end));
  return !joinsBefore && !joinsAfter;
}

/** Every place each secret may stand in `text`, by indexOf: [start, end) pairs. */
function plainFinds(text, secrets) {
  const finds = [];
  for (const secret of secrets) {
    for (let at = text.indexOf(secret); at !== -1; at = text.indexOf(secret, at + 1)) {
      if (stands(text, secret, at)) finds.push([at, at + secret.length]);
    }
  }
  return finds;
}

/** What forEach gives by the plain search: the longest find ending at each place, in order. */
function plainForEach(finds) {
  const longest = new Map();
  for (const [start, end] of finds) longest.set(end - 1, Math.min(longest.get(end - 1) ?? Infinity, start));
  return [...longest.entries()].sort((a, b) => a[0] - b[0]).map(([last, at]) => [at, last]);
}

/** The finds merged where they overlap, in order: the spans replaced. */
function plainSpans(finds) {
  const spans = [];
  for (const [start, end] of [...finds].sort((a, b) => a[0] - b[0])) {
    const last = spans[spans.length - 1];
    if (last !== undefined && start < last[1]) last[1] = Math.max(last[1], end);
    else spans.push([start, end]);
  }
  return spans;
}

const ROUNDS = 400;
const TEXTS = 25;

for (const seed of [1, 0x5eed, 0xc0ffee, 20240115]) {
  test(`the matcher finds what a plain search finds (seed ${seed})`, () => {
    const random = generator(seed);
    const failures = [];
    let found = 0;
    for (let round = 0; round < ROUNDS && failures.length < 5; round++) {
      const secrets = randomSecrets(random);
      const matcher = new SecretMatcher(secrets);
      const kept = new Secrets();
      kept.add(secrets);
      for (let t = 0; t < TEXTS; t++) {
        const text = randomText(random, secrets);
        const finds = plainFinds(text, secrets);
        const given = [];
        matcher.forEach(text, (at, last) => given.push([at, last]));
        const spans = kept.redactions(text).map(({ start, end }) => [start, end]);
        found += given.length;
        const expected = plainForEach(finds);
        const replaced = plainSpans(finds);
        if (JSON.stringify(given) !== JSON.stringify(expected) || JSON.stringify(spans) !== JSON.stringify(replaced)) {
          failures.push({ round, secrets, text, given, expected, spans, replaced });
        }
      }
    }
    assert.deepEqual(failures, []);
    // (The texts hold the secrets: a search that finds nothing fails.)
    assert.ok(found > ROUNDS * TEXTS, `${found} finds`);
  });
}

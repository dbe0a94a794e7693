// @ts-check
// The projection's secrets (credentials, header values, tokens) kept out of
// every text the sidecar writes: its log lines, the client's error texts and
// the audit record. A secret is replaced wherever it stands, written as it is
// or encoded as the texts that quote it encode it (percent-encoding, form
// encoding, JSON string escapes, one inside another): whoever reads the text
// decoded reads the secret as well.
import { maskedUntilClean } from './pii/index.mjs';

const REDACTED = '[REDACTED]';
// How many layers of encoding are undone when looking for a secret: more than
// a text quoted within a text within a text holds, and a bound on the work.
const ENCODING_LAYERS = 8;
// The fewest characters of a secret's decoded reading that is looked for.
const LEAST_READING = 8;
const UTF16 = new TextDecoder('utf-16le');
// A text without these characters holds nothing encoded.
const MAY_BE_ENCODED = /[%+\\]/;

// A connection's environment holds its credentials and its settings alike
// (PYTHONUNBUFFERED=1, PORT=8080, TZ=Asia/Tokyo), and the application gives
// every one of its values as sensitive. A setting taken for a secret costs
// little (a short one is replaced only where it stands whole, see
// LEAST_LOOSE); a credential taken for a setting is written in clear. So the
// rule keeps a value as written only where its form shows a setting, and
// where it cannot tell, it replaces:
//  - a value that holds a credential is a secret whatever its name, and so is
//    each credential in it: a pair whose key names one ("Password=...;",
//    "PWD=...", "?token=...") or a URL's user information ("user:pw@");
//  - a value under a name that names a credential (see namesCredential) is a
//    secret whatever its form, unless it is a switch (AUTH_ENABLED=true);
//  - any other value is kept only when its form is a setting's (see
//    isSettingForm), else it is a secret.
const SWITCHES = new Set(['0', '1', 'true', 'false', 'yes', 'no', 'on', 'off', 'none', 'enabled', 'disabled']);

/**
 * The secrets the environment variable `name` with `value` holds: none, or
 * the value and each credential in it.
 * @param {string} name
 * @param {string} value
 * @returns {string[]}
 */
export function environmentSecrets(name, value) {
  const held = heldCredentials(value);
  if (held.length > 0) return [value, ...held];
  if (namesCredential(name)) return SWITCHES.has(value.toLowerCase()) ? [] : [value];
  return isSettingForm(value) ? [] : [value];
}

// The forms of a setting: a switch, a short number (with a unit: 30s, 512m),
// a log level or a stage's name, a time zone, an absolute path, or a URL
// without user information, without a parameter named a credential and
// without a part that looks like a token (16 characters or more mixing
// letters and digits, as a webhook's path holds one).
const SHORT_NUMBER = /^[+-]?[0-9]{1,6}(?:\.[0-9]{1,6})?(?:ms|s|m|h|d|k|kb|mb|gb)?$/i;
const NAMED_SETTINGS = new Set([
  ...['trace', 'debug', 'info', 'notice', 'warn', 'warning', 'error', 'fatal', 'critical', 'silent', 'verbose'],
  ...['production', 'prod', 'development', 'dev', 'staging', 'stage', 'test', 'testing', 'local', 'qa', 'ci'],
]);
const TIME_ZONE = /^(?:UTC|GMT|(?:Africa|America|Antarctica|Arctic|Asia|Atlantic|Australia|Europe|Indian|Pacific|Etc)(?:\/[A-Za-z0-9_+-]+){1,2})$/;
const ABSOLUTE_PATH = /^(?:\/|[A-Za-z]:[\\/])[\w.~-]*(?:[\\/][\w.~-]*)*$/;
const URL_WITHOUT_USER = /^[a-z][a-z0-9+.-]*:\/\/[^\s/?#@]+(?:[/?#][^\s@]*)?$/i;
const TOKEN_LIKE = /[A-Za-z0-9_-]{16,}/g;

/**
 * @param {string} value
 * @returns {boolean}
 */
function isSettingForm(value) {
  if (SWITCHES.has(value.toLowerCase()) || SHORT_NUMBER.test(value) || NAMED_SETTINGS.has(value.toLowerCase())) return true;
  if (TIME_ZONE.test(value) || ABSOLUTE_PATH.test(value)) return true;
  if (!URL_WITHOUT_USER.test(value)) return false;
  for (const [part] of value.matchAll(TOKEN_LIKE)) if (/[0-9]/.test(part) && /[A-Za-z]/.test(part)) return false;
  return true;
}

// A key and its value in a connection string or a query string: after the
// start, ";", "&", "?" or "#", a key (words parted by spaces: "User Id") and
// "=", then the value up to the next ";" or "&" (or quoted, or in braces).
const PAIR = /(?:^|[;&?#])\s*([^=;&?#\s]+(?:\s+[^=;&?#\s]+)*)\s*=\s*("[^"]*"|'[^']*'|\{[^}]*\}|[^;&#]*)/g;
const USER_INFORMATION = /^[a-z][a-z0-9+.-]*:\/\/([^/?#\s@]*)@/i;

/**
 * The credentials a value holds: the values of pairs whose keys name a
 * credential (quotes and braces taken off too), and the password of a URL's
 * user information.
 * @param {string} value
 * @returns {string[]}
 */
function heldCredentials(value) {
  const held = [];
  for (const [, key, written] of value.matchAll(PAIR)) {
    const text = written.trim();
    if (text === '' || !namesCredential(key)) continue;
    held.push(text);
    if (/^(?:"[^]*"|'[^]*'|\{[^]*\})$/.test(text) && text.length > 2) held.push(text.slice(1, -1));
  }
  const user = USER_INFORMATION.exec(value);
  if (user) {
    const colon = user[1].indexOf(':');
    if (colon >= 0 && colon < user[1].length - 1) held.push(user[1].slice(colon + 1));
    else if (colon < 0 && user[1] !== '') held.push(user[1]);
  }
  return held;
}

// The words of a variable's name are its parts between "_", "-", "." and the
// like, and where lower case turns upper (apiKey, APIKey). The name names a
// credential when any of its words does, wherever it stands (DB_PASSWORD_PROD,
// ADMIN_PASS_2, OPENAI_KEY_PROD): a word that is, or ends with, "token",
// "key", "secret", "password", "passwd", "passphrase", "credential", "creds",
// "pwd", "pw", "jwt", "cookie", "bearer" or "signature" (with an "s" too;
// PGPASSWORD, APIKEY, MYSQL_PWD, LDAP_BIND_PW), ends with "pass" (DBPASS,
// PGPASS; not bypass, compass and the like), starts with "auth" (not
// "author": AUTHORIZATION), or is "pat", "pin", "sig" or "salt" -- unless
// another word says it names a measure or a switch of the credential
// (TOKEN_LIMIT, MAX_TOKENS, PASSWORD_MIN_LENGTH, KEY_PREFIX, AUTH_ENABLED):
// its value is then judged by its form like any other.
const CREDENTIAL_WORD =
  /(?:token|key|secret|password|passwd|passphrase|credential|cred|pwd|pw|jwt|cookie|bearer|signature)s?$|pass$|^auth(?!or)|^(?:pat|pin|sig|salt)$/;
const NOT_A_PASS = /(?:by|com|encom|over|under|sur|tres)pass$/;
const MEASURE_WORD = new Set([
  ...['limit', 'limits', 'length', 'len', 'min', 'max', 'minimum', 'maximum', 'size', 'count'],
  ...['ttl', 'timeout', 'expiry', 'expires', 'expiration', 'lifetime', 'age', 'prefix', 'interval'],
  ...['enabled', 'disabled', 'required'],
]);

/**
 * @param {string} name
 * @returns {boolean}
 */
function namesCredential(name) {
  const words = name
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .replace(/([A-Z])([A-Z][a-z])/g, '$1_$2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((word) => word !== '');
  if (words.some((word) => MEASURE_WORD.has(word))) return false;
  return words.some((word) => CREDENTIAL_WORD.test(word) && !NOT_A_PASS.test(word));
}

export class Secrets {
  constructor() {
    /** @type {Set<string>} */
    this.values = new Set();
    /** @type {SecretMatcher | null} */
    this.matcher = null;
  }

  /**
   * Adds texts that must never be written (kept for the process's life).
   * @param {Iterable<unknown>} values
   */
  add(values) {
    let added = false;
    for (const value of values) {
      if (typeof value === 'string' && value.length > 0 && !this.values.has(value)) {
        this.values.add(value);
        added = true;
      }
    }
    if (!added) return;
    // A secret that holds what reads as an escape ("%41", "+", "\u0041")
    // reads otherwise in a decoded view: each view is searched for the
    // secret as that view reads it too. Only long enough readings, so that a
    // secret of escapes does not replace a common text ("%31" reads "1").
    /** @type {Set<string>} */
    const texts = new Set();
    for (const secret of this.values) {
      texts.add(secret);
      /** @type {DecodedView | null} */
      let view = { text: secret, starts: null, ends: null };
      for (let layer = 0; layer < ENCODING_LAYERS && (view = decodedView(view)) !== null; layer++) {
        if (view.text.length >= LEAST_READING) texts.add(view.text);
      }
    }
    // One automaton for them all, built once here: a text is read once
    // whatever the number of secrets, and a call costs nothing per secret.
    this.matcher = new SecretMatcher([...texts]);
  }

  /**
   * `text` with each secret replaced by "[REDACTED]", in the text as written
   * and in each of its decoded views: the characters a secret is encoded in
   * are replaced whole.
   * @param {unknown} text
   * @returns {string}
   */
  redact(text) {
    const plain = String(text);
    const matcher = this.matcher;
    if (matcher === null) return plain;
    // How far the replaced characters starting at each place reach (0:
    // none), made when a secret is first found.
    /** @type {Int32Array | null} */
    let reach = null;
    /** @type {DecodedView} */
    let view = { text: plain, starts: null, ends: null };
    const encoded = MAY_BE_ENCODED.test(plain);
    for (let layer = 0; ; layer++) {
      const { starts, ends } = view;
      matcher.forEach(view.text, (at, last) => {
        const start = starts ? starts[at] : at;
        const end = ends ? ends[last] : last + 1;
        reach ??= new Int32Array(plain.length);
        if (end > reach[start]) reach[start] = end;
      });
      if (!encoded || layer === ENCODING_LAYERS) break;
      const next = decodedView(view);
      if (next === null) break;
      view = next;
    }
    return reach === null ? plain : replacedReach(plain, reach);
  }
}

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
class SecretMatcher {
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
 * `text` with the characters each secret stands in replaced by "[REDACTED]":
 * `reach[k]` is how far those that start at `k` reach (0: none); characters
 * replaced that overlap are replaced as one.
 * @param {string} text
 * @param {Int32Array} reach
 * @returns {string}
 */
function replacedReach(text, reach) {
  let out = '';
  let at = 0; // the first character not yet written
  for (let k = 0; k < text.length; k++) {
    if (reach[k] === 0) continue;
    let end = reach[k];
    for (let j = k + 1; j < end; j++) if (reach[j] > end) end = reach[j];
    out += text.slice(at, k) + REDACTED;
    at = end;
    k = end - 1;
  }
  return out + text.slice(at);
}

/**
 * A text decoded, each of its characters (UTF-16 units) with the span of the
 * original text it was decoded from; null spans: the original itself.
 * @typedef {{ text: string, starts: Int32Array | null, ends: Int32Array | null }} DecodedView
 */

/**
 * One layer of encoding undone: "%XX" escapes (UTF-8 sequences as their
 * character), "+" as a space, and the JSON string escapes "\uXXXX", "\"",
 * "\\" and "\/". Escapes that decode to no character are kept as written.
 * Null when there is nothing to decode.
 * @param {DecodedView} view
 * @returns {DecodedView | null}
 */
function decodedView({ text, starts, ends }) {
  let i = 0;
  while (i < text.length && escapeAt(text, i) === null) i += 1;
  if (i === text.length) return null;
  // Written into typed arrays, not joined from strings: a text of many
  // escapes would otherwise be as many small strings.
  const units = new Uint16Array(text.length);
  const nextStarts = new Int32Array(text.length);
  const nextEnds = new Int32Array(text.length);
  let length = 0;
  // Writes one unit, decoded from the text's characters `from` to `to` (exclusive).
  const put = (/** @type {number} */ unit, /** @type {number} */ from, /** @type {number} */ to) => {
    units[length] = unit;
    nextStarts[length] = starts ? starts[from] : from;
    nextEnds[length] = ends ? ends[to - 1] : to;
    length += 1;
  };
  for (let k = 0; k < i; k++) put(text.charCodeAt(k), k, k + 1);
  while (i < text.length) {
    const escape = escapeAt(text, i);
    if (escape === null) {
      put(text.charCodeAt(i), i, i + 1);
      i += 1;
      continue;
    }
    const [ch, taken] = escape;
    for (let unit = 0; unit < ch.length; unit++) put(ch.charCodeAt(unit), i, i + taken);
    i += taken;
  }
  return { text: UTF16.decode(units.subarray(0, length)), starts: nextStarts, ends: nextEnds };
}

/**
 * The character an escape at `at` stands for, and how many characters of the
 * text it takes; null when none stands there.
 * @param {string} text
 * @param {number} at
 * @returns {[string, number] | null}
 */
function escapeAt(text, at) {
  const c = text[at];
  if (c === '%') return percentEscape(text, at);
  if (c === '+') return [' ', 1];
  if (c !== '\\') return null;
  const next = text[at + 1];
  if (next === '"' || next === '\\' || next === '/') return [next, 2];
  if (next === 'u' && isHex(text, at + 2, 4)) return [String.fromCharCode(parseInt(text.slice(at + 2, at + 6), 16)), 6];
  return null;
}

/**
 * The character that the "%XX" escapes from `at` on encode in UTF-8, and how
 * many characters of the text they take; null when they encode none.
 * @param {string} text
 * @param {number} at
 * @returns {[string, number] | null}
 */
function percentEscape(text, at) {
  const lead = escapedByte(text, at);
  if (lead < 0) return null;
  if (lead < 0x80) return [String.fromCharCode(lead), 3];
  const more = lead >= 0xf0 && lead <= 0xf4 ? 3 : lead >= 0xe0 && lead <= 0xef ? 2 : lead >= 0xc2 && lead <= 0xdf ? 1 : 0;
  if (more === 0) return null;
  let point = lead & (0x3f >> more);
  for (let k = 1; k <= more; k++) {
    const byte = escapedByte(text, at + 3 * k);
    if (byte < 0x80 || byte > 0xbf) return null;
    point = (point << 6) | (byte & 0x3f);
  }
  const least = [0, 0x80, 0x800, 0x10000][more];
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return null;
  return [String.fromCodePoint(point), 3 * (more + 1)];
}

/**
 * The byte of the "%XX" escape at `at`, or -1.
 * @param {string} text
 * @param {number} at
 * @returns {number}
 */
function escapedByte(text, at) {
  return text[at] === '%' && isHex(text, at + 1, 2) ? parseInt(text.slice(at + 1, at + 3), 16) : -1;
}

/**
 * Whether `count` hexadecimal digits stand at `at`.
 * @param {string} text
 * @param {number} at
 * @param {number} count
 * @returns {boolean}
 */
function isHex(text, at, count) {
  if (at + count > text.length) return false;
  for (let k = at; k < at + count; k++) {
    const c = text.charCodeAt(k);
    if (!((c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102))) return false;
  }
  return true;
}

/**
 * A text that is kept (a log line, the audit record's summary and names) as
 * it is written: its personal data masked until a reading finds nothing,
 * `redact` (the secrets replaced) and then `prepare` (the caller's own change)
 * applied before each reading. Masking writes a percent-encoded text as its
 * decoded view, which may hold a secret that stood encoded deeper than
 * `redact` looks: each text a reading writes is cleared of secrets again.
 * Every such reading outside the personal-data reading itself goes through
 * here, so that none is made without the secrets.
 * @param {string} text
 * @param {(text: string) => string} redact
 * @param {{ names?: boolean, prepare?: (text: string) => string }} [options] `names`: read as a name
 * @returns {string}
 */
export function keptReading(text, redact, { names = false, prepare = (t) => t } = {}) {
  return maskedUntilClean(text, { names, prepare: (t) => prepare(redact(t)) });
}

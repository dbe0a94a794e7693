// @ts-check
// Which values of a connection's environment are secrets. The environment
// holds a connection's credentials and its settings alike (PYTHONUNBUFFERED=1,
// LOG_FORMAT=json, DEBUG=*, MONGODB_URI=...), and the application gives every
// one of its values as sensitive. A secret is replaced in every error text,
// log line and audit record, wherever it stands whole; a setting replaced
// there turns ordinary words, numbers and signs into "[REDACTED]" (every "*"
// of a query, every "=" of a URL). So a value is judged as a secret scanner
// judges it, by its name and its look together. It is a secret when
//  - its look is a credential's (see looksLikeCredential): a private key, a
//    JSON Web Token, a scheme and its token ("Bearer ...", "Basic ..."), a
//    token's prefix (ghp_, sk-, xoxb-, AKIA...), or a long run mixing letters
//    and digits;
//  - it holds a credential (see heldCredentials): a pair whose key is a
//    credential ("Password=...;", "password=... sslmode=require",
//    "?access_token=...", "--password=...", password="...";), a URL's
//    "user:pw@", curl's "-u user:pw", a JSON member ("private_key": ...);
//    then each credential it holds is a secret on its own too;
//  - its name names a credential (see namesCredential), unless the value is
//    a switch, a number of up to three digits or a path to a file.
// Any other value is a setting, whatever its name, and is kept as written:
// so is a short password under a name that names no credential (DB=hunter2).

/**
 * The secrets the environment variable `name` with `value` holds: none, or
 * the value and each credential in it.
 * @param {string} name
 * @param {string} value
 * @returns {string[]}
 */
export function environmentSecrets(name, value) {
  if (value === '') return [];
  const held = heldCredentials(value);
  if (held.length > 0 || looksLikeCredential(value) || (namesCredential(name) && !neverCredential(value))) {
    return [...new Set([value, ...held])];
  }
  return [];
}

// ---------------------------------------------------------------------------
// Names

// The words of a name are its parts between "_", "-", "." and the like, and
// where lower case turns upper (apiKey, APIKey), without the digits that end
// them (PASSWORD1, APIKEY2). A word is a credential's when it is, or ends
// with, one of CREDENTIAL_ENDINGS (PGPASSWORD, APIKEY, DBPASS, ROOTPW;
// "pass" not in bypass, compass and the like), or is one of CREDENTIAL_WORDS.
// The name names a credential when one of its words does and no word says
// the value counts, measures, times or switches something (MEASURE_WORDS,
// anywhere: MAX_TOKENS, SALT_ROUNDS, KEY_ROTATION_DAYS, API_KEY_VERSION),
// nor a word after its last credential word says the value names, locates,
// types or describes the credential (DESCRIBING_WORDS: TOKEN_TYPE,
// PASSWORD_FILE, SECRET_NAME, authSource, authMechanism, api_key_id).
// Suffixes such as _PROD, _DEV and _2 leave the credential a credential.
const CREDENTIAL_ENDING =
  /(?:password|passwd|passphrase|passcode|secret|token|key|credential|cred|pwd|pw|jwt|cookie|bearer|signature)s?$|pass$/;
const NOT_A_PASS = /(?:by|com|encom|over|under|sur|tres)pass$/;
const CREDENTIAL_WORDS = new Set(['auth', 'authorization', 'pat', 'pin', 'sig', 'salt', 'otp', 'totp']);
const MEASURE_WORDS = new Set([
  ...['max', 'min', 'maximum', 'minimum', 'limit', 'limits', 'length', 'len', 'size', 'count', 'num', 'number'],
  ...['rounds', 'round', 'retries', 'retry', 'attempts', 'attempt', 'tries', 'iterations', 'cost', 'bits'],
  ...['days', 'hours', 'minutes', 'seconds', 'secs', 'sec', 'ms', 'ttl', 'timeout', 'leeway', 'skew', 'interval'],
  ...['expiry', 'expires', 'expiration', 'lifetime', 'age', 'rotation', 'refresh'],
  ...['enabled', 'disabled', 'enable', 'disable', 'required', 'optional', 'version', 'ver'],
]);
const DESCRIBING_WORDS = new Set([
  ...['type', 'types', 'kind', 'mode', 'mechanism', 'method', 'algorithm', 'alg', 'scheme', 'format', 'encoding', 'style'],
  ...['file', 'filename', 'path', 'dir', 'directory', 'url', 'uri', 'endpoint', 'host', 'hostname', 'port', 'server'],
  ...['name', 'names', 'id', 'ids', 'source', 'provider', 'header', 'field', 'param', 'location', 'env', 'var'],
  ...['prefix', 'suffix', 'policy', 'strategy', 'store', 'backend', 'helper', 'command', 'cmd', 'issuer', 'audience'],
  ...['scope', 'scopes', 'realm', 'region', 'domain', 'tenant', 'level', 'label', 'hint', 'user', 'username', 'charset'],
]);

/**
 * @param {string} name
 * @returns {string[]} its words, lower case, without the digits that end them
 */
function nameWords(name) {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .replace(/([A-Z])([A-Z][a-z])/g, '$1_$2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .map((word) => word.replace(/[0-9]+$/, ''))
    .filter((word) => word !== '');
}

/**
 * @param {string} word
 * @returns {boolean}
 */
function isCredentialWord(word) {
  return CREDENTIAL_WORDS.has(word) || (CREDENTIAL_ENDING.test(word) && !NOT_A_PASS.test(word));
}

/**
 * Whether a variable's name, or a pair's key, names a credential.
 * @param {string} name
 * @returns {boolean}
 */
export function namesCredential(name) {
  const words = nameWords(name);
  let last = -1;
  for (let k = 0; k < words.length; k++) {
    if (MEASURE_WORDS.has(words[k])) return false;
    if (isCredentialWord(words[k])) last = k;
  }
  if (last < 0) return false;
  for (let k = last + 1; k < words.length; k++) if (DESCRIBING_WORDS.has(words[k])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Values that are never a credential, whatever their name

const SWITCHES = new Set(['0', '1', 'true', 'false', 'yes', 'no', 'on', 'off', 'none', 'null', 'enabled', 'disabled']);
const SMALL_NUMBER = /^[+-]?[0-9]{1,3}$/;
// A path to a file: from the root, the home folder, the working folder or a
// drive, its parts of path characters.
const FILE_PATH = /^(?:\/|~\/|\.\.?\/|[A-Za-z]:[\\/])[\w.~@+ \\/-]*$/;

/**
 * @param {string} value
 * @returns {boolean}
 */
function neverCredential(value) {
  return SWITCHES.has(value.toLowerCase()) || SMALL_NUMBER.test(value) || FILE_PATH.test(value);
}

// ---------------------------------------------------------------------------
// Looks

const PRIVATE_KEY = /-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----/;
const SCHEME_AND_TOKEN = /^(Bearer|Basic|Token|Digest|Negotiate)\s+([A-Za-z0-9+/=._~-]+)\s*$/i;
// The prefixes real tokens carry, each before a run of token characters.
const TOKEN_PREFIX =
  /(?:^|[^A-Za-z0-9])(?:gh[pousr]_|github_pat_|glpat-|sk-|sk_live_|sk_test_|rk_live_|rk_test_|xox[abposr]-|xapp-|AKIA|ASIA|AIza|npm_|pypi-|hf_|shpat_|shpss_|dop_v1_|SG\.|sq0atp-|sq0csp-|ya29\.)[A-Za-z0-9_.=-]{8,}/;
// A run of letters and digits mixing both, 16 or more (a hexadecimal or
// Base64 key, a webhook's path part); or a Base64 run of 32 or more mixing
// upper case, lower case and digits, in parts of 12 or more.
const ALPHANUMERIC_RUN = /[A-Za-z0-9]{16,}/g;
const BASE64_RUN = /[A-Za-z0-9+/]{32,}={0,2}/g;

/**
 * Whether a value looks like a credential whatever its name.
 * @param {string} value
 * @returns {boolean}
 */
export function looksLikeCredential(value) {
  if (PRIVATE_KEY.test(value) || holdsJsonWebToken(value) || schemeToken(value) !== null || TOKEN_PREFIX.test(value)) return true;
  if (FILE_PATH.test(value)) return false;
  for (const [run] of value.matchAll(ALPHANUMERIC_RUN)) if (/[0-9]/.test(run) && /[A-Za-z]/.test(run)) return true;
  for (const [run] of value.matchAll(BASE64_RUN)) {
    if (/[0-9]/.test(run) && /[a-z]/.test(run) && /[A-Z]/.test(run) && run.split('/').every((part) => part.length >= 12)) return true;
  }
  return false;
}

/**
 * The token of an authorization header's value ("Bearer <token>", "Basic
 * <Base64 of user:password>"), or null when the value is none.
 * @param {string} value
 * @returns {string | null}
 */
function schemeToken(value) {
  const found = SCHEME_AND_TOKEN.exec(value);
  if (found === null) return null;
  const [, scheme, token] = found;
  if (scheme.toLowerCase() !== 'basic') return token.length >= 8 ? token : null;
  return /^[A-Za-z0-9+/]+={0,2}$/.test(token) && Buffer.from(token, 'base64').toString('latin1').includes(':') ? token : null;
}

/**
 * Whether a value holds a JSON Web Token: a header and a payload, each
 * Base64url of a JSON object ("eyJ..."), and a signature, parted by dots.
 * @param {string} value
 * @returns {boolean}
 */
function holdsJsonWebToken(value) {
  if (!value.includes('eyJ')) return false;
  for (const [run] of value.matchAll(/[A-Za-z0-9_.-]+/g)) {
    const parts = run.split('.');
    for (let k = 0; k + 2 < parts.length; k++) {
      if (parts[k].startsWith('eyJ') && parts[k + 1].startsWith('eyJ') && parts[k].length >= 10 && parts[k + 1].length >= 10) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Credentials inside a value

/**
 * The credentials a value holds, each a secret on its own: the values of its
 * pairs whose keys name a credential (quotes taken off too), the password of
 * a URL's user information, of curl's "-u user:pw" and of a flag followed by
 * its value, a JSON value's credential members and credential-looking
 * strings, a scheme's token, and each line of a private key (a program may
 * print it line by line).
 * @param {string} value
 * @returns {string[]}
 */
function heldCredentials(value) {
  /** @type {string[]} */
  const held = [];
  const hold = (/** @type {string} */ text) => {
    const t = text.trim();
    if (t !== '' && !neverCredential(t)) held.push(t);
  };
  for (const [key, written] of pairs(value)) {
    if (namesCredential(key)) {
      hold(written);
      if (/^(?:"[^]*"|'[^]*'|\{[^]*\})$/.test(written) && written.length > 2) hold(written.slice(1, -1));
    } else if (/^(?:u|user)$/.test(key) && written.includes(':')) {
      hold(written.slice(written.indexOf(':') + 1));
    }
  }
  flagCredentials(value, hold);
  for (const info of userInformation(value)) {
    const colon = info.indexOf(':');
    if (colon >= 0) hold(info.slice(colon + 1));
    else if (looksLikeCredential(info)) hold(info);
  }
  const token = schemeToken(value);
  if (token !== null) hold(token);
  jsonCredentials(value, hold);
  for (const line of privateKeyLines(value)) hold(line);
  return held;
}

/**
 * The user information of each URL in a text: "user:pw" of
 * "scheme://user:pw@host", ":pw", or "token" of "scheme://token@host".
 * @param {string} text
 * @returns {string[]}
 */
function userInformation(text) {
  const found = [];
  for (let at = text.indexOf('://'); at > 0; at = text.indexOf('://', at + 3)) {
    if (!/[A-Za-z0-9+.-]/.test(text[at - 1])) continue;
    let end = at + 3;
    while (end < text.length && !'/?#@ \t\r\n'.includes(text[end])) end++;
    if (text[end] === '@') found.push(text.slice(at + 3, end));
  }
  return found;
}

// The characters of a pair's key: letters, digits, "_", "-" and "." (a
// flag's dashes are taken off).
/**
 * @param {number} c
 * @returns {boolean}
 */
function isKeyChar(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x2d || c === 0x2e;
}
const VALUE_ENDS = new Set([0x3b, 0x26, 0x23, 0x0a, 0x0d]); // ; & # and line breaks
/** @type {Record<string, string>} */
const CLOSING = { '"': '"', "'": "'", '{': '}' };

/**
 * The `key=value` pairs of a text, in one pass: connection strings
 * ("Server=db;Password=x;"), query strings ("?a=1&token=x"), libpq's
 * key=value strings parted by spaces ("host=db password=x sslmode=require"),
 * flags ("--password=x"), JAAS lines (password="x";). A key is the run of
 * key characters before "=" (spaces around "=" allowed); a value is quoted
 * or braced, or runs to ";", "&", "#", a line's end or the next pair's key.
 * Base64 padding ("dXNlcjpwdw==") makes no pair. Each character is read a
 * bounded number of times, whatever the text.
 * @param {string} text
 * @returns {[string, string][]}
 */
export function pairs(text) {
  const n = text.length;
  /** @type {number[]} */
  const keys = []; // flat: key start (dashes and all), key start, key end, "=" for each pair
  let e = text.indexOf('=');
  while (e >= 0) {
    const after = text.charCodeAt(e + 1);
    if (text.charCodeAt(e - 1) !== 0x3d && after !== 0x3d) {
      let k = e - 1;
      while (k >= 0 && text.charCodeAt(k) === 0x20) k--;
      const keyEnd = k + 1;
      while (k >= 0 && isKeyChar(text.charCodeAt(k))) k--;
      let keyStart = k + 1;
      while (keyStart < keyEnd && text.charCodeAt(keyStart) === 0x2d) keyStart++;
      if (keyStart < keyEnd) keys.push(k + 1, keyStart, keyEnd, e);
    }
    e = text.indexOf('=', e + 1);
  }
  /** @type {[string, string][]} */
  const found = [];
  // The next place of each closing character at or after a place: pointers
  // that only go forward, as the values' starts do.
  /** @type {Record<string, number>} */
  const nextClose = { '"': -2, "'": -2, '}': -2 };
  const closeAt = (/** @type {string} */ c, /** @type {number} */ from) => {
    if (nextClose[c] !== -1 && nextClose[c] < from) nextClose[c] = text.indexOf(c, from);
    return nextClose[c];
  };
  for (let p = 0; p < keys.length; p += 4) {
    const key = text.slice(keys[p + 1], keys[p + 2]);
    let start = keys[p + 3] + 1;
    while (start < n && text.charCodeAt(start) === 0x20) start++;
    const nextKey = p + 4 < keys.length ? keys[p + 4] : n;
    const close = CLOSING[text[start]];
    if (close !== undefined) {
      const end = closeAt(close, start + 1);
      if (end > start) {
        found.push([key, text.slice(start, end + 1)]);
        continue;
      }
    }
    let end = start;
    while (end < n && end < nextKey && !VALUE_ENDS.has(text.charCodeAt(end))) end++;
    // A value that runs up to the next pair's key ends before the spaces in front of it.
    const written = text.slice(start, end).trimEnd();
    if (written !== '' && written[0] !== '=') found.push([key, written]);
  }
  return found;
}

/**
 * The values of flags that name a credential followed by their value
 * ("--password hunter2", "-p hunter2" is not read), and curl's
 * "-u user:pw" / "--user user:pw": each given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
function flagCredentials(value, hold) {
  if (!value.includes('-')) return;
  const words = value.split(/\s+/);
  for (let k = 0; k + 1 < words.length; k++) {
    const flag = /^--?([A-Za-z][\w.-]*)$/.exec(words[k]);
    if (!flag || words[k + 1].startsWith('-')) continue;
    const next = words[k + 1].replace(/^(["'])(.*)\1$/, '$2');
    if (/^(?:u|user)$/.test(flag[1]) && next.includes(':')) hold(next.slice(next.indexOf(':') + 1));
    else if (words[k].startsWith('--') && namesCredential(flag[1])) hold(next);
  }
}

/**
 * Of a value that is a JSON text (a service account's key file held in one
 * variable, {"password": "..."}): each string under a member whose name names
 * a credential, each string that looks like one, and the lines of a private
 * key among them, each given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
function jsonCredentials(value, hold) {
  const first = value.trimStart()[0];
  if (first !== '{' && first !== '[') return;
  let parsed;
  try {
    parsed = JSON.parse(value);
  } catch {
    return;
  }
  /** @type {[unknown, boolean][]} */
  const stack = [[parsed, false]];
  while (stack.length > 0) {
    const [item, named] = /** @type {[unknown, boolean]} */ (stack.pop());
    if (typeof item === 'string') {
      if (named || looksLikeCredential(item)) {
        hold(item);
        for (const line of privateKeyLines(item)) hold(line);
      }
    } else if (Array.isArray(item)) {
      for (const member of item) stack.push([member, named]);
    } else if (item !== null && typeof item === 'object') {
      for (const [name, member] of Object.entries(item)) stack.push([member, namesCredential(name)]);
    }
  }
}

/**
 * The lines of a private key's body (after its BEGIN line, before its END
 * line), parted by line breaks or by "\n" written as two characters, each of
 * 16 characters or more; and a key written with such "\n" read with line
 * breaks.
 * @param {string} value
 * @returns {string[]}
 */
function privateKeyLines(value) {
  if (!PRIVATE_KEY.test(value)) return [];
  const lines = value.split(/\r\n|\r|\n|\\n/);
  const begin = lines.findIndex((line) => PRIVATE_KEY.test(line));
  const end = lines.findIndex((line, k) => k > begin && line.includes('-----END '));
  const body = lines
    .slice(begin + 1, end < 0 ? lines.length : end)
    .map((line) => line.trim())
    .filter((line) => line.length >= 16);
  return value.trimStart().startsWith('-----BEGIN') && value.includes('\\n') ? [...body, value.replace(/\\n/g, '\n')] : body;
}

// @ts-check
// Which values of a connection's environment (or an HTTP connection's
// headers) are secrets. The environment holds a connection's credentials and
// its settings alike (PYTHONUNBUFFERED=1, LOG_FORMAT=json, DEBUG=*,
// MONGODB_URI=...), and the application gives every one of its values as
// sensitive. A secret is replaced in every error text, log line and audit
// record, wherever it stands whole; a setting replaced there turns ordinary
// words, numbers and signs into "[REDACTED]" (every "*" of a query, every
// "MCP" of "MCP error"). So a value is judged as a secret scanner judges it,
// by its name and its look together. It is a secret when
//  - its name names a credential (see credentialNamed), unless the value is
//    a switch, a number of up to three digits, a path to a file, a class's
//    dotted name or a scheme word alone;
//  - its look is a credential's (see looksLikeCredential): a private key, a
//    JSON Web Token, a scheme and its token ("Bearer ...", "Basic ..."), a
//    token's prefix (ghp_, sk-, xoxb-, AKIA...), or a long run mixing letters
//    and digits;
//  - it holds a credential (see heldCredentials), read where the value's own
//    form ends it: a pair of a ";" list, a query, a comma list or a
//    space-parted list whose key names a credential or whose value looks
//    like one, a flag naming one followed by its value, a tool's own password
//    flag, a .netrc line's password, a URL's "user:pw@", a header line, a
//    scheme's token wherever it stands, a JSON member judged by this same
//    rule with its name as the name, the lines of a private key.
// Each credential held is then a secret on its own too, and so is the
// password of a "user:password" (or "user/password") value under a
// credential's name. Any other value is a setting, whatever its name, and is
// kept as written: so is a short password under a name that names no
// credential (DB=hunter2).
//
// Every reading here is linear in the value, whatever its shape, and the
// secrets held from a value are at most a few times its length: each reader
// takes disjoint parts of the value (a pair's value once it is read is not
// read for pairs again), closing quotes are found by pointers that only go
// forward, and no regular expression here backtracks over more than a
// bounded span.

import { readsAsIssued, readsAsName } from './issued-values.mjs';
import { READERS } from './secret-readers/index.mjs';
import { readsAsPgpass } from './secret-readers/pgpass.mjs';

/**
 * The secrets the environment variable (or header) `name` with `value`
 * holds: none, or the value and each credential in it.
 * @param {string} name
 * @param {string} value
 * @returns {string[]}
 */
export function environmentSecrets(name, value) {
  return [...judged(name, value, 0)];
}

// How deep a JSON text held in a JSON string is still read for members.
const JSON_DEPTH = 2;

/**
 * @param {string} name
 * @param {string} value
 * @param {number} depth how many JSON texts hold this value
 * @returns {Set<string>}
 */
function judged(name, value, depth) {
  /** @type {Set<string>} */
  const secrets = new Set();
  if (value === '') return secrets;
  const named = credentialNamed(name, value) && !neverCredential(value) && !countsModelTokens(name, value);
  const held = heldCredentials(value, depth);
  if (named || held.size > 0 || looksLikeCredential(value)) {
    // A value with a line break or blanks around it (a .env saved with CR
    // line ends, a pasted value) is the secret without them: the program
    // reads it trimmed, and where a text holds it whole the blanks around it
    // are no secret (nor the text's own blanks beside it).
    const trimmed = value.trim();
    secrets.add(trimmed === '' ? value : trimmed);
    if (named) for (const part of credentialParts(value)) secrets.add(part);
    for (const secret of held) secrets.add(secret);
  }
  return secrets;
}

// ---------------------------------------------------------------------------
// Names

// The words of a name are its parts between "_", "-", "." and the like, and
// where lower case turns upper (apiKey, APIKey), without the digits that end
// them (PASSWORD1, APIKEY2). A word is a credential's when it is, or ends
// with, one of CREDENTIAL_ENDING (PGPASSWORD, APIKEY, DBPASS, ROOTPW; not
// bypass, monkey, sacred and the like), or is one of CREDENTIAL_WORDS. The
// last such word is the credential the name names, unless
//  - a word after it says the value measures, counts, times or switches that
//    credential (MEASURE_WORDS: KEY_ROTATION_DAYS, API_KEY_VERSION,
//    TOKEN_REFRESH_MARGIN, AUTH_ENABLED), or names, locates, types or
//    describes it (DESCRIBING_WORDS: TOKEN_TYPE, PASSWORD_FILE, SECRET_NAME,
//    authSource, api_key_id, COOKIE_SAMESITE, KMS_KEY_ARN);
//  - a word before it counts it (QUANTITY_WORDS: MAX_TOKENS, NUM_KEYS); a
//    measure word before it is only its qualifier (REFRESH_TOKEN,
//    ENABLE_PASSWORD, MS_PASSWORD, SEC_API_KEY are credentials);
//  - it is "key" after a word naming what the key identifies (PROJECT_KEY,
//    PARTITION_KEY, SORT_KEY, S3_KEY, CACHE_KEY, partitionKey), or "keys"
//    alone (a list of a map's keys). MASTER_KEY, SIGNING_KEY, LICENSE_KEY,
//    ACCESS_KEY, APP_KEY and the like stay credentials.
// Suffixes such as _PROD, _DEV and _2 leave the credential a credential.
const CREDENTIAL_ENDING =
  /(?:password|passwd|passphrase|passcode|secret|token|key|credential|cred|pwd|pw|jwt|cookie|bearer|signature)s?$|pass$/;
const NOT_A_CREDENTIAL_WORD = /(?:by|com|encom|over|under|sur|tres)pass$|(?:mon|don|tur|hoc|joc|whis|hot|turn|lac)keys?$|sacreds?$/;
const CREDENTIAL_WORDS = new Set(['auth', 'authorization', 'pat', 'pin', 'sig', 'salt', 'otp', 'totp']);
const MEASURE_WORDS = new Set([
  ...['max', 'min', 'maximum', 'minimum', 'limit', 'limits', 'length', 'len', 'size', 'count', 'num', 'number', 'total'],
  ...['rounds', 'round', 'retries', 'retry', 'attempts', 'attempt', 'tries', 'iterations', 'cost', 'bits', 'rate', 'ratio'],
  ...['days', 'hours', 'minutes', 'seconds', 'secs', 'sec', 'ms', 'ttl', 'timeout', 'leeway', 'skew', 'interval', 'delay'],
  ...['expiry', 'expires', 'expiration', 'lifetime', 'age', 'rotation', 'refresh', 'margin', 'threshold', 'grace', 'period'],
  ...['duration', 'window', 'buffer', 'enabled', 'disabled', 'enable', 'disable', 'required', 'optional', 'version', 'ver'],
]);
const QUANTITY_WORDS = new Set(['max', 'min', 'maximum', 'minimum', 'num', 'number', 'count', 'total', 'len', 'length', 'size']);
const DESCRIBING_WORDS = new Set([
  ...['type', 'types', 'kind', 'mode', 'mechanism', 'method', 'algorithm', 'alg', 'scheme', 'format', 'encoding', 'style'],
  ...['file', 'filename', 'path', 'dir', 'directory', 'url', 'uri', 'endpoint', 'host', 'hostname', 'port', 'server'],
  ...['name', 'names', 'id', 'ids', 'source', 'provider', 'header', 'field', 'param', 'location', 'env', 'var', 'arn'],
  ...['prefix', 'suffix', 'policy', 'strategy', 'store', 'backend', 'helper', 'command', 'cmd', 'issuer', 'audience'],
  ...['scope', 'scopes', 'realm', 'region', 'domain', 'tenant', 'level', 'label', 'hint', 'user', 'username', 'charset'],
  ...['alias', 'pattern', 'regex', 'samesite', 'secure', 'httponly', 'flow', 'aud', 'iss', 'cache', 'storage', 'driver'],
  // Where a credential goes (API_KEY_IN=header), and what prints one
  // (GITLAB_OAUTH_TOKEN_SCRIPT, TOKEN_COMMAND).
  ...['in', 'script', 'exec', 'executable', 'program'],
]);
// Words that name a credential only as the name's last word (or before an
// environment suffix); before another word they name a namespace.
const NAMESPACE_WORDS = new Set(['auth', 'authorization']);
const ENVIRONMENT_SUFFIXES = new Set(['prod', 'production', 'dev', 'development', 'staging', 'stage', 'test', 'testing', 'qa', 'uat', 'local', 'live', 'sandbox', 'preview', 'demo']);
// Words before "key" that name a record, a field or a partition of a data
// store or an issue tracker, or a file or a map's entry: the key identifies
// it (PROJECT_KEY=MCP, JIRA_ISSUE_KEY=OPS-1024, SORT_KEY=sk). Not the words
// for which services issue secret keys (a stream's, an event's, a topic's,
// a resource's, a workspace's, a product's, a search service's, a
// configuration store's): those keys are credentials.
const IDENTIFYING_WORDS = new Set([
  ...['project', 'issue', 'epic', 'parent', 'space', 'routing', 'partition', 'sort', 'primary', 'hash', 'range', 's3'],
  ...['cache', 'group', 'file', 'destination', 'foreign', 'index', 'lookup', 'row', 'record', 'object', 'map', 'dedup'],
  ...['dedupe', 'idempotency', 'shard', 'sharding', 'composite', 'unique', 'natural', 'surrogate', 'item', 'entity'],
  ...['table', 'column', 'field', 'attribute', 'tag', 'translation', 'i18n', 'locale', 'sequence', 'order', 'board'],
  ...['page', 'doc', 'document', 'collection', 'namespace', 'schema', 'kms', 'shortcut', 'hot', 'keyboard', 'dictionary'],
  ...['label', 'cursor', 'json', 'dict', 'join'],
]);

/**
 * @param {string} name
 * @returns {string[]} its words, lower case, without the digits that end
 * them (but "s3")
 */
function nameWords(name) {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .replace(/([A-Z])([A-Z][a-z])/g, '$1_$2')
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .map((word) => (/^[a-z][0-9]+$/.test(word) ? word : word.replace(/[0-9]+$/, '')))
    .filter((word) => word !== '');
}

/**
 * @param {string} word
 * @returns {boolean}
 */
function isCredentialWord(word) {
  return CREDENTIAL_WORDS.has(word) || (CREDENTIAL_ENDING.test(word) && !NOT_A_CREDENTIAL_WORD.test(word));
}

/**
 * What a name says of its value: "credential" when it names a credential;
 * "gives-way" when it holds a credential word that its other words make a
 * setting's (a measure, a count, a description, a record's key: the value
 * then decides, see credentialNamed); "none" when it holds no credential
 * word.
 * @param {string} name
 * @returns {'credential' | 'gives-way' | 'none'}
 */
export function nameVerdict(name) {
  const words = nameWords(name);
  // The environment suffixes at the end of the name (_PROD, _DEV).
  let end = words.length;
  while (end > 1 && ENVIRONMENT_SUFFIXES.has(words[end - 1])) end--;
  let last = -1;
  for (let k = 0; k < words.length; k++) {
    // "auth" names the credential only as the name's last word: before
    // another word it is a namespace (AUTH_GITHUB_ALLOWED_ORGANIZATIONS).
    if (isCredentialWord(words[k]) && (!NAMESPACE_WORDS.has(words[k]) || k === end - 1)) last = k;
  }
  if (last < 0) return 'none';
  const head = words[last];
  for (let k = last + 1; k < words.length; k++) {
    // (A secret's id is the secret itself: Vault's SECRET_ID.)
    if (words[k] === 'id' && k === last + 1 && head === 'secret') continue;
    if (MEASURE_WORDS.has(words[k]) || DESCRIBING_WORDS.has(words[k])) return 'gives-way';
  }
  for (let k = 0; k < last; k++) if (QUANTITY_WORDS.has(words[k])) return 'gives-way';
  if (head === 'key' || head === 'keys') {
    if (last > 0 && IDENTIFYING_WORDS.has(words[last - 1])) return 'gives-way';
    if (head === 'keys' && words.length === 1) return 'gives-way';
  }
  return 'credential';
}

/**
 * Whether a name names the credential `value` is: it names a credential, or
 * its credential word gives way to its other words only where the value
 * reads as what they say (a record's key as a word or a code a person
 * writes, a measure as a number or a duration), not where it reads as
 * issued (a UUID, a generated key, a password's mix).
 * @param {string} name
 * @param {string} value
 * @returns {boolean}
 */
export function credentialNamed(name, value) {
  const verdict = nameVerdict(name);
  return verdict === 'credential' || (verdict === 'gives-way' && readsAsIssued(value));
}

/**
 * Whether a name whose credential is "tokens" counts a model's tokens
 * (MAX_TOKENS, CONTEXT_WINDOW_TOKENS=128000): its value is a whole number.
 * @param {string} name
 * @param {string} value
 * @returns {boolean}
 */
function countsModelTokens(name, value) {
  if (!/^[0-9]+$/.test(value)) return false;
  const words = nameWords(name);
  return words[words.length - 1] === 'tokens';
}

// ---------------------------------------------------------------------------
// Values that are never a credential, whatever their name

const SWITCHES = new Set(['0', '1', 'true', 'false', 'yes', 'no', 'on', 'off', 'none', 'null', 'enabled', 'disabled']);
const SCHEME_WORDS = new Set(['basic', 'bearer', 'token', 'digest', 'negotiate']);
const SMALL_NUMBER = /^[+-]?[0-9]{1,3}$/;
// A variable's name that a tool fills in (_authToken=${NPM_TOKEN}), written
// where the credential would stand.
const PLACEHOLDER = /^(?:\$\{[A-Za-z_][A-Za-z0-9_]*\}|\$[A-Za-z_][A-Za-z0-9_]*)$/;
// A value with no letter or digit is a separator or a sign (KEY_SEPARATOR=:).
const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
// A path to a file: from the root, the home folder, the working folder or a
// drive, its parts of path characters.
const FILE_PATH = /^(?:\/|~\/|\.\.?\/|[A-Za-z]:[\\/])[\w.~@+ \\/-]*$/;
// A class's dotted name: lower-case packages, then a class (Python's and
// Java's import paths: fastmcp.server.auth.providers.azure.AzureProvider).
const CLASS_NAME = /^[a-z_][a-z0-9_]*(?:\.[a-z_][a-z0-9_]*)+\.[A-Z][a-z]+(?:[A-Z][a-z0-9]*)+$/;

/**
 * @param {string} value
 * @returns {boolean}
 */
function neverCredential(value) {
  const lower = value.toLowerCase();
  return !LETTER_OR_DIGIT.test(value) || PLACEHOLDER.test(value) || SWITCHES.has(lower) || SCHEME_WORDS.has(lower) || SMALL_NUMBER.test(value) || readsAsPath(value) || (value.length < 256 && CLASS_NAME.test(value));
}

/**
 * Whether a value reads as a path to a file: a path's form, no part of it a
 * key's run (16 or more letters and digits mixing both, or Base64 with its
 * signs), and, where the whole value is one Base64 run (a Base64 password
 * or key may start with "/": /k3L+9mQ2pR7), each of its parts a folder's or
 * a file's name (/srv/data, /run/secrets).
 * @param {string} value
 * @returns {boolean}
 */
function readsAsPath(value) {
  if (!FILE_PATH.test(value)) return false;
  const parts = value.split(/[\\/]/);
  for (const part of parts) {
    if (part.length >= 16 && /^[A-Za-z0-9+=]+$/.test(part) && /[0-9]/.test(part) && /[A-Za-z]/.test(part)) return false;
  }
  if (!/^[A-Za-z0-9+/]+=*$/.test(value)) return true;
  return parts.every((part) => part === '' || readsAsName(part));
}

// ---------------------------------------------------------------------------
// Looks

// The prefixes real tokens carry, each before a run of 8 or more token
// characters. (No pattern here counts a run's least length itself: a
// pattern such as [A-Za-z0-9]{16,} exhausts the regular expression engine's
// stack on a run of megabytes. Runs are matched whole and measured.)
const TOKEN_PREFIX =
  /(?:^|[^A-Za-z0-9])(?:gh[pousr]_|github_pat_|glpat-|sk-|sk_live_|sk_test_|rk_live_|rk_test_|xox[abposrcd]-|xapp-|AKIA|ASIA|AIza|npm_|pypi-|hf_|shpat_|shpss_|dop_v1_|SG\.|sq0atp-|sq0csp-|ya29\.)([A-Za-z0-9_.=-]*)/g;
// A run of letters and digits mixing both, 16 or more (a hexadecimal or
// Base64 key, a webhook's path part); or a Base64 run of 32 or more mixing
// upper case, lower case and digits, in parts of 12 or more.
const ALPHANUMERIC_RUN = /[A-Za-z0-9]+/g;
const BASE64_RUN = /[A-Za-z0-9+/]+=*/g;
const SCHEMES = /^(?:bearer|basic|token|digest|negotiate)$/i;

/**
 * Whether a value looks like a credential whatever its name.
 * @param {string} value
 * @returns {boolean}
 */
export function looksLikeCredential(value) {
  // The shortest look is a scheme's: "Basic Og==".
  if (value.length < 10) return false;
  if (privateKeyAt(value, 0) >= 0 || holdsJsonWebToken(value) || schemeToken(value, false) !== null) return true;
  for (const found of value.matchAll(TOKEN_PREFIX)) if (found[1].length >= 8) return true;
  if (readsAsPath(value)) return false;
  for (const [run] of value.matchAll(ALPHANUMERIC_RUN)) if (run.length >= 16 && /[0-9]/.test(run) && /[A-Za-z]/.test(run)) return true;
  for (const [written] of value.matchAll(BASE64_RUN)) {
    const run = written.replace(/=+$/, '');
    if (run.length >= 32 && /[0-9]/.test(run) && /[a-z]/.test(run) && /[A-Z]/.test(run) && run.split('/').every((part) => part.length >= 12)) return true;
  }
  return false;
}

/**
 * The token of an authorization value ("Bearer <token>", "Basic <Base64 of
 * user:password>", "Token <token>"; the scheme parted from its token by
 * white space, "%20" or "+"), or null when the value is none. Under a
 * credential's name (`named`) any token counts; otherwise a Bearer's or a
 * Token's must have 8 characters or more, and a Basic's decode to a pair.
 * @param {string} value
 * @param {boolean} named
 * @returns {string | null}
 */
function schemeToken(value, named) {
  const found = /^[ \t]*([A-Za-z]+)(?:[ \t]+|%20|\+)([A-Za-z0-9+/=._~-]+)[ \t]*$/.exec(value);
  if (found === null || !SCHEMES.test(found[1])) return null;
  return tokenCounts(found[1], found[2], named) ? found[2] : null;
}

/**
 * Whether `token` after the scheme word `scheme` is a credential's token.
 * @param {string} scheme
 * @param {string} token
 * @param {boolean} named
 * @returns {boolean}
 */
function tokenCounts(scheme, token, named) {
  if (scheme.toLowerCase() === 'basic') {
    if (!/^[A-Za-z0-9+/]+=*$/.test(token)) return named;
    return named || Buffer.from(token, 'base64').toString('latin1').includes(':');
  }
  if (named) return true;
  return token.length >= 8 && (/[0-9]/.test(token) || (/[a-z]/.test(token) && /[A-Z]/.test(token)) || token.length >= 20);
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
    if (!run.includes('eyJ')) continue;
    const parts = run.split('.');
    for (let k = 0; k + 2 < parts.length; k++) {
      if (parts[k].startsWith('eyJ') && parts[k + 1].startsWith('eyJ') && parts[k].length >= 10 && parts[k + 1].length >= 10) return true;
    }
  }
  return false;
}

// A private key's first line: "-----BEGIN", a few words naming the key's
// kind, "PRIVATE KEY" among them, and "-----". Only so many characters are
// read after each "-----BEGIN ".
const KEY_HEADER_LENGTH = 64;

/**
 * Where the first line of a private key that starts at or after `from` ends
 * (after its closing dashes), or -1 when there is none.
 * @param {string} value
 * @param {number} from
 * @returns {number}
 */
function privateKeyAt(value, from) {
  for (let at = value.indexOf('-----BEGIN ', from); at >= 0; at = value.indexOf('-----BEGIN ', at + 11)) {
    const close = value.indexOf('-----', at + 11);
    if (close < 0) return -1;
    if (close - at > KEY_HEADER_LENGTH) continue;
    const label = value.slice(at + 11, close);
    if (/^[A-Z0-9 ]*PRIVATE KEY[A-Z ]*$/.test(label)) return close + 5;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Credentials inside a value

/**
 * The parts of a value under a credential's name that are secrets on their
 * own: the value without the quotes or braces around it, percent-decoded, a
 * scheme's token ("Bearer <token>"), and the password of a "user:password"
 * or "user/password" value (MILVUS_TOKEN=root:Milvus,
 * NEO4J_AUTH=neo4j/Neo4jPw88).
 * @param {string} value
 * @returns {string[]}
 */
function credentialParts(value) {
  /** @type {string[]} */
  const parts = [];
  const add = (/** @type {string} */ part) => {
    const t = part.trim();
    if (t !== '' && t !== value && !neverCredential(t)) parts.push(t);
  };
  let inner = value.trim();
  if (inner.length > 2 && /^(?:"[^]*"|'[^]*'|\{[^]*\})$/.test(inner)) {
    inner = inner.slice(1, -1);
    add(inner);
  }
  const decoded = percentDecoded(inner);
  if (decoded !== inner) add(decoded);
  for (const text of decoded === inner ? [inner] : [inner, decoded]) {
    const token = schemeToken(text, true);
    if (token !== null) add(token);
    const compound = /^([A-Za-z0-9._@+-]{1,64})([:/])(\S+)$/.exec(text);
    // (A password file's line holds its password in its last field.)
    if (compound !== null && !text.includes('://') && !readsAsPgpass(text) && (compound[2] === ':' || !/[/+=]/.test(compound[3]))) add(compound[3]);
  }
  return parts;
}

/**
 * A text with its percent escapes decoded as UTF-8, or the text itself when
 * it holds none or they do not spell UTF-8.
 * @param {string} text
 * @returns {string}
 */
function percentDecoded(text) {
  if (!/%[0-9A-Fa-f]{2}/.test(text)) return text;
  try {
    return decodeURIComponent(text.replace(/%(?![0-9A-Fa-f]{2})/g, '%25'));
  } catch {
    return text;
  }
}

/**
 * The credentials a value holds, each a secret on its own (see the top of
 * this file).
 * @param {string} value
 * @param {number} depth how many JSON texts hold this value
 * @returns {Set<string>}
 */
function heldCredentials(value, depth) {
  /** @type {Set<string>} */
  const held = new Set();
  const hold = (/** @type {string} */ text) => {
    const t = text.trim();
    if (t !== '' && !neverCredential(t)) held.add(t);
  };
  // A credential as its key or flag introduces it: its parts too.
  const holdNamed = (/** @type {string} */ text) => {
    hold(text);
    for (const part of credentialParts(text.trim())) held.add(part);
  };
  // A JSON member judged by this same rule, its name as the name.
  const member = (/** @type {string} */ name, /** @type {string} */ text) => {
    for (const secret of judged(name, text, depth + 1)) held.add(secret);
  };
  // A value that is a JSON text is read as JSON alone: its strings are
  // judged whole, and their escapes are no separators.
  const json = depth < JSON_DEPTH ? jsonText(value) : undefined;
  if (json !== undefined) {
    jsonStrings(json, member);
    return held;
  }
  pairs(value, (key, written, flag) => {
    if (credentialNamed(key, written) && !(flag && key.length === 1)) {
      if (!neverCredential(written.trim())) holdNamed(written);
    } else if (/^(?:u|user)$/.test(key) && written.includes(':')) {
      hold(written.slice(written.indexOf(':') + 1));
    } else {
      const decoded = percentDecoded(written);
      if (looksLikeCredential(decoded)) {
        hold(written);
        hold(decoded);
        const token = schemeToken(decoded, false);
        if (token !== null) hold(token);
      }
    }
  });
  for (const read of READERS) read(value, hold, holdNamed);
  for (const info of userInformation(value)) {
    const colon = info.indexOf(':');
    const secret = colon >= 0 ? info.slice(colon + 1) : looksLikeCredential(info) ? info : '';
    if (secret !== '') {
      hold(secret);
      hold(percentDecoded(secret));
    }
  }
  headerLines(value, holdNamed);
  for (const found of value.matchAll(SCHEME_ANYWHERE)) {
    if (tokenCounts(found[1], found[2], false)) hold(found[2]);
  }
  if (depth < JSON_DEPTH && value.includes('"')) jsonMembers(value, member);
  privateKeyLines(value, hold);
  return held;
}

// A scheme's token wherever it stands: "Authorization: Bearer <token>",
// "Authorization=Basic%20<token>", "Token <token>".
const SCHEME_ANYWHERE = /(?<![A-Za-z0-9])(Bearer|Basic|Token)(?:[ \t]+|%20|\+)([A-Za-z0-9+/._~-]+=*)/gi;

// ---------------------------------------------------------------------------
// Pairs

// The characters of a pair's key: letters, digits, "_", "-" and "." (a
// flag's dashes are taken off).
/**
 * @param {number} c
 * @returns {boolean}
 */
function isKeyChar(c) {
  return (c >= 0x30 && c <= 0x39) || ((c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a) || c === 0x5f || c === 0x2d || c === 0x2e;
}
/**
 * @param {number} c
 * @returns {boolean}
 */
function isLetter(c) {
  return (c | 0x20) >= 0x61 && (c | 0x20) <= 0x7a;
}
/**
 * @param {number} c
 * @returns {boolean}
 */
function isSpace(c) {
  return c === 0x20 || c === 0x09 || c === 0x0b || c === 0x0c;
}
// Where a value always ends: ";" and line breaks.
/**
 * @param {number} c
 * @returns {boolean}
 */
function isHardEnd(c) {
  return c === 0x3b || c === 0x0a || c === 0x0d;
}
// What parts the items of a value: ";", line breaks, white space, and "&",
// ",", "?" and "#" (a query's, a comma list's, a fragment's).
/**
 * @param {number} c
 * @returns {boolean}
 */
function isSeparator(c) {
  return isHardEnd(c) || isSpace(c) || c === 0x26 || c === 0x2c || c === 0x3f || c === 0x23;
}
/** @type {Record<string, string>} */
const CLOSING = { '"': '"', "'": "'", '{': '}' };
// The most words of a key parted by single spaces ("User Id", "Persist
// Security Info"), after a ";" or at the value's start.
const KEY_WORDS = 4;

/**
 * The `key=value` pairs of a text, read in one pass from its start, each
 * given to `found(key, written, flag)` (`flag`: the key was written as a flag,
 * "--password=..."): connection strings ("Server=db;Password=x;"), query
 * strings ("?a=1&token=x"), comma lists ("api-key=x,other=1"), libpq's
 * key=value strings and flags parted by white space ("host=db password=x",
 * "-Dspring.datasource.password=x -Xmx512m"), JAAS lines (password="x";).
 *
 * A pair starts where an item of the text starts (at the start, after a
 * separator) with a key and "=" (not "==", which is Base64 padding); after a
 * ";" or at the start a key may hold a few words ("User Id=sa"). Its value
 * is quoted ("...", '...' or {...}) when the quote closes where a value may
 * end (before a separator or the end: a quote that closes nowhere quotes
 * nothing); otherwise it runs to ";" or a line break, and to white space, "&",
 * ",", "?" or "#" only where another pair (or, after white space, a flag)
 * starts right after it; a flag's value runs to white space. The text of a
 * value is not read for pairs again.
 * @param {string} text
 * @param {(key: string, written: string, flag: boolean) => void} found
 */
export function pairs(text, found) {
  const n = text.length;
  // The next place of each closing character at or after a place, where a
  // value may end after it: pointers that only go forward, as the values'
  // starts do (-2: not looked for yet; -1: none).
  /** @type {Record<string, number>} */
  const nextClose = { '"': -2, "'": -2, '}': -2 };
  const endsAt = (/** @type {number} */ k) => k >= n || isSeparator(text.charCodeAt(k));
  const closeAt = (/** @type {string} */ c, /** @type {number} */ from) => {
    let at = nextClose[c];
    if (at === -1 || at >= from) return at;
    at = text.indexOf(c, from);
    while (at >= 0 && !endsAt(at + 1)) at = text.indexOf(c, at + 1);
    nextClose[c] = at;
    return at;
  };
  // The next ";" and the next line break at or after a place: pointers
  // that only go forward, as the values' starts do.
  let nextSemicolon = -2;
  let nextBreak = -2;
  const semicolonOnLine = (/** @type {number} */ from) => {
    if (nextSemicolon !== -1 && nextSemicolon < from) nextSemicolon = text.indexOf(';', from);
    while (nextBreak !== -1 && nextBreak < from) {
      nextBreak = from;
      while (nextBreak < n && text.charCodeAt(nextBreak) !== 0x0a && text.charCodeAt(nextBreak) !== 0x0d) nextBreak++;
      if (nextBreak >= n) nextBreak = -1;
    }
    return nextSemicolon >= 0 && (nextBreak < 0 || nextSemicolon < nextBreak);
  };
  let i = 0;
  let wordy = true; // at the start or after ";": a key may hold spaces
  let afterSemicolon = false;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (isSeparator(c)) {
      if (isHardEnd(c)) {
        wordy = true;
        afterSemicolon = c === 0x3b;
      } else if (!isSpace(c)) wordy = false;
      i++;
      continue;
    }
    const pair = keyAt(text, i, wordy);
    // A pair of a ";" list ("Server=db;Password=Fun -times 99;"): its value
    // runs to its ";" (or the line's end), whatever it holds, unless pairs
    // parted by white space stand in it (a JAAS line: "sasl.jaas.config=...
    // required username=\"alice\" password=\"...\";").
    let listed = wordy && pair !== null && (afterSemicolon || semicolonOnLine(pair.equals));
    if (listed && pair !== null) {
      for (let k = pair.equals + 1; k < n && !isHardEnd(text.charCodeAt(k)); k++) {
        if (isSpace(text.charCodeAt(k)) && k + 1 < n && !isSpace(text.charCodeAt(k + 1)) && pairStartsAt(text, k + 1)) {
          listed = false;
          break;
        }
      }
    }
    wordy = false;
    if (pair === null) {
      while (i < n && !isSeparator(text.charCodeAt(i))) i++;
      continue;
    }
    const { keyStart, keyEnd, equals, flag } = pair;
    let start = equals + 1;
    while (start < n && isSpace(text.charCodeAt(start))) start++;
    const key = text.slice(keyStart, keyEnd);
    const close = CLOSING[text[start]];
    if (close !== undefined) {
      const end = closeAt(close, start + 1);
      if (end > start) {
        found(key, text.slice(start, end + 1), flag);
        i = end + 1;
        continue;
      }
    }
    let end = start;
    // Outside a ";" list white space ends a value ("PGPASSWORD=PsqlPw7 psql
    // -h db"), but after a scheme word ("Authorization=Basic <token>").
    let blanks = 0;
    while (end < n) {
      const e = text.charCodeAt(end);
      if (isHardEnd(e)) break;
      if (listed) {
        end++;
        continue;
      }
      if (isSpace(e)) {
        if (flag || blanks > 0 || !SCHEMES.test(text.slice(start, end))) break;
        blanks++;
        while (end + 1 < n && isSpace(text.charCodeAt(end + 1))) end++;
      } else if ((e === 0x26 || e === 0x2c || e === 0x3f || e === 0x23) && pairStartsAt(text, end + 1)) break;
      end++;
    }
    const written = text.slice(start, end).trimEnd();
    if (written !== '') found(key, written, flag);
    i = end;
  }
}

/**
 * The key of a pair that starts at `at`: its dashes taken off (a flag), its
 * words (more than one only when `wordy`), then "=" (spaces around it
 * allowed). Null when no pair starts there.
 * @param {string} text
 * @param {number} at
 * @param {boolean} wordy
 * @returns {{ keyStart: number, keyEnd: number, equals: number, flag: boolean } | null}
 */
function keyAt(text, at, wordy) {
  const n = text.length;
  let k = at;
  while (k < n && k - at < 2 && text.charCodeAt(k) === 0x2d) k++;
  const flag = k > at;
  const keyStart = k;
  if (k >= n || !isKeyChar(text.charCodeAt(k))) return null;
  for (let words = 1; ; words++) {
    while (k < n && isKeyChar(text.charCodeAt(k))) k++;
    if (wordy && words < KEY_WORDS && text.charCodeAt(k) === 0x20 && k + 1 < n && isLetter(text.charCodeAt(k + 1))) {
      k++;
      continue;
    }
    break;
  }
  // The key ends at its last key character; spaces may stand before "=".
  let keyEnd = k;
  while (keyEnd > keyStart && text.charCodeAt(keyEnd - 1) === 0x20) keyEnd--;
  let equals = k;
  while (equals < n && text.charCodeAt(equals) === 0x20) equals++;
  // (A Java property's "=" may be escaped: password\="...".)
  if (text.charCodeAt(equals) === 0x5c && text.charCodeAt(equals + 1) === 0x3d) equals++;
  if (text.charCodeAt(equals) !== 0x3d || text.charCodeAt(equals + 1) === 0x3d) return null;
  // A key of more than one word that reaches no "=" is read again word by
  // word: here it is given whole only when it does.
  return keyEnd > keyStart ? { keyStart, keyEnd, equals, flag } : null;
}

/**
 * Whether a pair (a key of one word, "=" and a value) starts at `at`: a
 * run of key characters, "=" not followed by another "=", a separator or the
 * end (Base64 padding such as "dXNlcjpwdw==" or "cGFzcw=" starts none).
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function pairStartsAt(text, at) {
  const n = text.length;
  let k = at;
  while (k < n && isKeyChar(text.charCodeAt(k))) k++;
  if (k > at && text.charCodeAt(k) === 0x5c) k++;
  if (k === at || text.charCodeAt(k) !== 0x3d || k + 1 >= n) return false;
  const after = text.charCodeAt(k + 1);
  return after !== 0x3d && !isSeparator(after);
}

/**
 * Whether a flag starts at `at`: "-" or "--" and a letter.
 * @param {string} text
 * @param {number} at
 * @returns {boolean}
 */
function flagAt(text, at) {
  if (text.charCodeAt(at) !== 0x2d) return false;
  const next = text.charCodeAt(at + 1);
  return isLetter(next) || (next === 0x2d && isLetter(text.charCodeAt(at + 2)));
}

// ---------------------------------------------------------------------------
// URLs, header lines, JSON, private keys

/**
 * The user information of each URL in a text: "user:pw" of
 * "scheme://user:pw@host", ":pw", or "token" of "scheme://token@host".
 * @param {string} text
 * @returns {string[]}
 */
function userInformation(text) {
  const found = [];
  // Where the authority that starts at a place ends: a pointer that only
  // goes forward, as the places do.
  let stop = -1;
  for (let at = text.indexOf('://'); at > 0; at = text.indexOf('://', at + 3)) {
    if (!/[A-Za-z0-9+.-]/.test(text[at - 1])) continue;
    if (stop < at + 3) {
      stop = at + 3;
      while (stop < text.length && !'/?#@ \t\r\n'.includes(text[stop])) stop++;
    }
    if (text[stop] === '@') found.push(text.slice(at + 3, stop));
  }
  return found;
}

/**
 * The values of header lines whose names name a credential
 * ("Authorization: Bearer ...", "X-Api-Key: ..."), each given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
function headerLines(value, hold) {
  if (!value.includes(':')) return;
  for (const line of value.split(/\r\n|\r|\n/)) {
    const header = /^[ \t]*([A-Za-z][A-Za-z0-9_.-]*)[ \t]*:(?!\/\/)/.exec(line);
    if (header === null) continue;
    const written = line.slice(header[0].length).trim();
    if (written !== '' && credentialNamed(header[1], written) && !neverCredential(written)) hold(written);
  }
}

/**
 * A value that is a JSON object or array, read; undefined for any other.
 * @param {string} value
 * @returns {unknown}
 */
function jsonText(value) {
  const first = value.trimStart()[0];
  if (first !== '{' && first !== '[') return undefined;
  try {
    return JSON.parse(value);
  } catch {
    return undefined;
  }
}

/**
 * Each string of a JSON value with the name of the member that holds it (of
 * an array's strings, the array's member's name), given to `member`.
 * @param {unknown} json
 * @param {(name: string, text: string) => void} member
 */
function jsonStrings(json, member) {
  /** @type {[unknown, string][]} */
  const stack = [[json, '']];
  while (stack.length > 0) {
    const [item, name] = /** @type {[unknown, string]} */ (stack.pop());
    if (typeof item === 'string') member(name, item);
    else if (Array.isArray(item)) for (const entry of item) stack.push([entry, name]);
    else if (item !== null && typeof item === 'object') for (const [key, entry] of Object.entries(item)) stack.push([entry, key]);
  }
}

/**
 * Each `"name": "string"` member of a text that is not (or not only) a JSON
 * text, in one reading of it: each string is read once, from its opening
 * quote to its closing one.
 * @param {string} text
 * @param {(name: string, text: string) => void} member
 */
function jsonMembers(text, member) {
  const n = text.length;
  /** @type {{ start: number, end: number } | null} */
  let previous = null; // the last string read, when only spaces and ":" follow it so far
  let at = text.indexOf('"');
  while (at >= 0) {
    // The string that opens at `at`: to its closing quote (escapes skipped).
    let k = at + 1;
    while (k < n) {
      const c = text.charCodeAt(k);
      if (c === 0x22) break;
      k += c === 0x5c ? 2 : 1;
    }
    if (k >= n) return;
    let colon = previous !== null;
    if (colon && previous !== null) {
      for (let j = previous.end; j < at; j++) {
        const c = text.charCodeAt(j);
        if (c !== 0x3a && !isSpace(c) && c !== 0x0a && c !== 0x0d) colon = false;
      }
      colon &&= text.slice(previous.end, at).includes(':');
    }
    if (colon && previous !== null) {
      const name = jsonString(text.slice(previous.start, previous.end));
      const string = jsonString(text.slice(at, k + 1));
      if (name !== null && string !== null) member(name, string);
      previous = null;
    } else previous = { start: at, end: k + 1 };
    at = text.indexOf('"', k + 1);
  }
}

/**
 * @param {string} literal a JSON string literal, quotes and all
 * @returns {string | null} what it reads, or null when it is not one
 */
function jsonString(literal) {
  try {
    const read = JSON.parse(literal);
    return typeof read === 'string' ? read : null;
  } catch {
    return null;
  }
}

/**
 * The lines of each private key's body (after its BEGIN line, before its END
 * line), parted by line breaks or by "\n" written as two characters, each of
 * 16 characters or more, given to `hold`; and a key written with such "\n"
 * read with line breaks.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
function privateKeyLines(value, hold) {
  for (let body = privateKeyAt(value, 0); body >= 0; ) {
    const end = value.indexOf('-----END ', body);
    const lines = value.slice(body, end < 0 ? value.length : end).split(/\r\n|\r|\n|\\n/);
    for (const line of lines) if (line.trim().length >= 16) hold(line);
    if (end < 0) break;
    body = privateKeyAt(value, end);
  }
  if (value.trimStart().startsWith('-----BEGIN') && value.includes('\\n') && privateKeyAt(value, 0) >= 0) hold(value.replace(/\\n/g, '\n'));
}

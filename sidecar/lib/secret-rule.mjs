// @ts-check
// Which values of a connection's environment are secrets: the rule that
// tells a credential from a setting by the variable's name, the value's look
// and the pairs inside it.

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

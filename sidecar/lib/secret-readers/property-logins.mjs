// @ts-check
// The passwords of a property that lists logins, as mail servers for tests
// and the like take their accounts: a Java property (-D, or a dotted name)
// or a long flag whose last word is "users", "accounts" or "logins"
// (-Dmail.users=..., greenmail.users=..., --test-accounts=...), its value a
// "," list of login:password items:
//   -Dmail.users=ops@localhost:482913                      (482913)
//   -Dgreenmail.users=foo:pwd1@bar.com,baz:pwd2@bar.com     (pwd1, pwd2)
// An item's password follows its last ":", up to the last "@" where one
// follows the ":" (the mail domain of login:password@domain). An item that
// is a URL holds none.

import { isKeyChar, shellWords } from './words.mjs';

const LIST_WORDS = new Set(['users', 'accounts', 'logins']);

/**
 * The passwords of each login-listing property among a value's words, given
 * to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readPropertyLogins(value, hold) {
  if (!value.includes('=') || !value.includes(':')) return;
  for (const { text } of shellWords(value)) {
    const equals = text.indexOf('=');
    if (equals <= 0) continue;
    let start = 0;
    while (start < equals && text.charCodeAt(start) === 0x2d) start++;
    if (start === 1 && text.charCodeAt(1) === 0x44) start = 2; // -D
    // A property (-D, or a dotted name) or a long flag: not a plain key,
    // which may map users to roles (USERS=alice:admin).
    if (start < 2 && !text.slice(start, equals).includes('.')) continue;
    let keyed = start < equals;
    for (let k = start; k < equals && keyed; k++) keyed = isKeyChar(text.charCodeAt(k));
    if (!keyed || !LIST_WORDS.has(lastWord(text.slice(start, equals)))) continue;
    for (const item of text.slice(equals + 1).split(',')) {
      const password = itemPassword(item);
      if (password !== '') hold(password);
    }
  }
}

/**
 * The last word of a key, lower case: its last run of letters, from its
 * last capital where lower case runs before it (mail.users, MAIL_USERS,
 * mailUsers: users).
 * @param {string} key
 * @returns {string}
 */
function lastWord(key) {
  let start = key.length;
  while (start > 0 && /[A-Za-z]/.test(key[start - 1])) start--;
  const run = key.slice(start);
  if (run !== run.toUpperCase()) {
    for (let k = run.length - 1; k > 0; k--) if (run[k] >= 'A' && run[k] <= 'Z') return run.slice(k).toLowerCase();
  }
  return run.toLowerCase();
}

/**
 * The password of a login:password item, or '' when it holds none.
 * @param {string} item
 * @returns {string}
 */
function itemPassword(item) {
  if (item.includes('://')) return '';
  const colon = item.lastIndexOf(':');
  if (colon <= 0) return '';
  const at = item.lastIndexOf('@');
  return at > colon ? item.slice(colon + 1, at) : item.slice(colon + 1);
}

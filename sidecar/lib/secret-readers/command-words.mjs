// @ts-check
// The credentials of a command line's words (see words.mjs for how a value
// is parted into words, quotes and all):
//  - a tool's own password options, as the table of tools gives them
//    (tool-passwords.mjs: sqlcmd's "-P pw", "docker login -p pw", lftp's
//    "-u user,pw", smbclient's "-U user%pw", 7z's "-pPW", openssl's "-passin
//    pass:pw", keytool's "-storepass pw" ...);
//  - mysql's "-p" glued to its password, once the value names a mysql tool
//    or writes a user ("-uroot -pS3cret": but "-u admin -password x" is a
//    flag and its value);
//  - the value of a flag whose name names a credential, "--api-key x" or a
//    single dash's "-Password x", "-ApiKey x" (PowerShell's, PuTTY's "-pw");
//    curl's "-u user:pw" (its password);
//  - a .netrc line's "password pw" (once "machine" or "login" is written);
//  - each run of the value that looks like a credential on its own.
// A value that stands for another ("$DB_PASSWORD", "${TOKEN}", "<password>")
// or names a key's file ("client.pem") holds none.

import { credentialNamed, looksLikeCredential } from '../secret-rule.mjs';
import { CUT, GLUED_PASSWORD_TOOLS, TOOLS_OF_COMMAND, commandName } from './tool-passwords.mjs';
import { isKeyChar, isPlaceholder, shellWords } from './words.mjs';

/** @typedef {import('./words.mjs').Word} Word */
/** @typedef {import('./tool-passwords.mjs').Tool} Tool */

// Flags whose names name a credential but that take no value: they say where
// the credential comes from, or that it is asked for.
const SWITCHES = new Set([
  ...['password-stdin', 'token-stdin', 'with-token', 'no-password', 'ask-pass', 'askpass', 'ask-password'],
  ...['ask-become-pass', 'ask-vault-pass', 'ask-vault-password', 'prompt-password', 'use-password'],
]);
// The single dash's flags that start as mysql's "-p" glued to a password.
const PASSWORD_FLAGS = new Set(['password', 'passwd', 'passphrase', 'pass', 'passcode']);
// A key's, a certificate's or a settings file's name, given where a flag
// names a credential ("--key client.pem", "-key server.key").
const FILE_NAME = /\.(?:pem|key|crt|cer|der|csr|p7b|p8|p12|pfx|jks|keystore|pub|gpg|asc|txt|json|ya?ml|env|ini|conf|cfg)$/i;
// The words that end a shell's command: ";", "&&", "||", "|", "&", and
// redirections ("<", ">", "2>&1"), all short.
const COMMAND_END = /^[0-9]?[;&|<>][;&|<>0-9]*$/;
const COMMAND_END_LENGTH = 4;
// The runs of a value that may be a token on their own: parted by white
// space, quotes, brackets, ",", ";" and "&", and after "=" (Base64 padding
// stays with its run).
const TOKENS = /[^\s"'`,;&()[\]{}<>=]+=*/g;
// A private key's first line: "-----BEGIN", its kind's words ("PRIVATE KEY"
// among them), "-----", within so many characters.
const KEY_HEADER_LENGTH = 64;

/**
 * The credentials of a value's words (see the top of this file), each given
 * to `hold`, or to `holdNamed` when a flag names it a credential.
 * @param {string} value
 * @param {(text: string) => void} hold
 * @param {(text: string) => void} holdNamed
 */
export function readCommandWords(value, hold, holdNamed) {
  const words = shellWords(value);
  let mysqlNamed = false;
  let userWritten = false;
  let netrc = false;
  for (const { text } of words) {
    if (GLUED_PASSWORD_TOOLS.has(commandName(text))) mysqlNamed = true;
    if (text === '-u' || text === '--user' || (text.startsWith('-u') && text.length > 2)) userWritten = true;
    if (text === 'machine' || text === 'login') netrc = true;
  }
  /** A password read from `word`, given to `hold` unless it stands for another or names a file. */
  const holdValue = (/** @type {Word} */ word, /** @type {string} */ text) => {
    if (text !== '' && !isPlaceholder(text, word.literal) && !FILE_NAME.test(text)) hold(text);
  };
  /** @type {Scope | null} */
  let scope = null;
  for (let k = 0; k < words.length; k++) {
    const word = words[k];
    const { text } = word;
    const next = words[k + 1];
    if (endsCommand(word)) {
      scope = null;
      continue;
    }
    const tools = TOOLS_OF_COMMAND.get(commandName(text));
    if (tools !== undefined) {
      scope = new Scope(tools);
      continue;
    }
    if (scope !== null && scope.wraps && !text.startsWith('-')) scope = null;
    // The tool's own options first: a value they cut is theirs alone.
    const read = scope === null ? null : scope.read(word, next);
    if (read !== null) {
      holdValue(read.word, read.password);
      if (read.word === next) k++;
      continue;
    }
    // (Where no mysql tool is named, "-password x" is a flag, not "-p" glued to "assword".)
    const glued = mysqlNamed || (userWritten && !PASSWORD_FLAGS.has(text.slice(1).toLowerCase()));
    if (glued && text.startsWith('-p') && text.length >= 5 && /[A-Za-z]/.test(text.slice(2))) {
      holdValue(word, text.slice(2));
      continue;
    }
    const flag = flagName(text);
    if (flag !== null && next !== undefined && isValue(next)) {
      if ((flag === 'u' || flag === 'user') && next.text.includes(':') && !next.text.includes('://')) {
        holdValue(next, CUT.colon(next.text));
        k++;
        continue;
      }
      if (flag.length > 1 && credentialNamed(flag, next.text) && !SWITCHES.has(flag.toLowerCase())) {
        if (!isPlaceholder(next.text, next.literal) && !FILE_NAME.test(next.text)) holdNamed(next.text);
        k++;
        continue;
      }
    }
    if (netrc && (text === 'password' || text === 'passwd') && next !== undefined) {
      holdValue(next, next.text);
      k++;
    }
  }
  // (A private key's lines are held on their own.)
  if (!holdsPrivateKey(value)) for (const [token] of value.matchAll(TOKENS)) if (looksLikeCredential(token)) hold(token);
}

/**
 * Where a command's tools read their options: each tool, whether its
 * subcommand has come (or it has none), and how many words stand after its
 * command (or subcommand), none of them an option so far (-1: one was).
 */
class Scope {
  /** @param {Tool[]} tools */
  constructor(tools) {
    this.tools = tools.map((tool) => ({ tool, open: tool.sub === undefined, words: 0 }));
    this.wraps = tools.some((tool) => tool.wraps === true);
  }

  /**
   * The password a word (with the word after it) gives one of the tools,
   * and the word it was read from; null when it gives none.
   * @param {Word} word
   * @param {Word | undefined} next
   * @returns {{ password: string, word: Word } | null}
   */
  read(word, next) {
    const { text } = word;
    /** @type {{ password: string, word: Word } | null} */
    let read = null;
    for (const state of this.tools) {
      const { tool } = state;
      if (!state.open) {
        if (text === tool.sub) state.open = true;
        continue;
      }
      if (state.words >= 0) state.words = !word.quoted && text.startsWith('-') ? -1 : state.words + 1;
      if (read !== null) continue;
      const cut = tool.next?.[text];
      if (cut !== undefined && next !== undefined && isValue(next)) {
        read = { password: CUT[cut](next.text), word: next };
        continue;
      }
      for (const [prefix, glued] of Object.entries(tool.glued ?? {})) {
        if (text.length > prefix.length && text.startsWith(prefix)) read = { password: CUT[glued](text.slice(prefix.length)), word };
      }
      if (read === null && tool.positional === state.words) read = { password: text, word };
    }
    return read;
  }
}

/**
 * Whether a word ends a shell's command (see COMMAND_END).
 * @param {Word} word
 * @returns {boolean}
 */
function endsCommand(word) {
  return !word.quoted && word.text.length <= COMMAND_END_LENGTH && COMMAND_END.test(word.text);
}

/**
 * Whether a word may be an option's value: no option (unless quoted), no
 * end of a command.
 * @param {Word} word
 * @returns {boolean}
 */
function isValue(word) {
  return word.quoted || (!word.text.startsWith('-') && !endsCommand(word));
}

/**
 * The name of the flag a word is ("--api-key": api-key, "-Password":
 * Password, "-u": u): one or two dashes, a letter, then letters, digits,
 * "_", "." and "-" alone. Null for any other word.
 * @param {string} word
 * @returns {string | null}
 */
function flagName(word) {
  const start = word.startsWith('--') ? 2 : word.startsWith('-') ? 1 : 0;
  if (start === 0 || !/[A-Za-z]/.test(word.charAt(start))) return null;
  for (let k = start + 1; k < word.length; k++) {
    const c = word.charCodeAt(k);
    if (!isKeyChar(c)) return null;
  }
  return word.slice(start);
}

/**
 * Whether a value holds a private key's first line.
 * @param {string} value
 * @returns {boolean}
 */
function holdsPrivateKey(value) {
  for (let at = value.indexOf('-----BEGIN '); at >= 0; at = value.indexOf('-----BEGIN ', at + 11)) {
    const header = value.slice(at + 11, at + 11 + KEY_HEADER_LENGTH);
    const close = header.indexOf('-----');
    if (close >= 0 && /^[A-Z0-9 ]*PRIVATE KEY[A-Z ]*$/.test(header.slice(0, close))) return true;
  }
  return false;
}

// @ts-check
// The passwords of a PostgreSQL password file's lines (a value of one line
// or several):
//   host:port:database:user:password
// the host a name, an address, a socket's folder or "*"; the port digits or
// "*"; the database and the user words or "*"; the password to the next ":"
// or the line's end. "\:" and "\\" stand for ":" and "\" in any field. Lines
// starting with "#" are comments.
//
// A value that reads as such lines is no user:password pair either: its
// password is the last field, not all after the host's ":" (see
// readsAsPgpass).

// The most digits of a port.
const PORT_DIGITS = 5;

/**
 * The password of each of a value's password-file lines, as written, and
 * with its escapes read where it holds any, given to `hold`.
 * @param {string} value
 * @param {(text: string) => void} hold
 */
export function readPgpass(value, hold) {
  if (!value.includes(':')) return;
  for (const line of value.split(/\r\n|\r|\n/)) {
    const password = linePassword(line);
    if (password === null) continue;
    hold(password.written);
    if (password.read !== password.written) hold(password.read);
  }
}

/**
 * Whether a value reads as a password file: each of its lines (but blank
 * ones and comments) a password file's line, and one at least.
 * @param {string} value
 * @returns {boolean}
 */
export function readsAsPgpass(value) {
  if (!value.includes(':')) return false;
  let lines = 0;
  for (const line of value.split(/\r\n|\r|\n/)) {
    if (line.trim() === '' || line.trimStart().startsWith('#')) continue;
    if (linePassword(line) === null) return false;
    lines++;
  }
  return lines > 0;
}

/**
 * The password of a password file's line, as written and with its escapes
 * read; null when the line is none.
 * @param {string} line
 * @returns {{ written: string, read: string } | null}
 */
function linePassword(line) {
  if (line.startsWith('#')) return null;
  // The places of the first four unescaped ":" and the end of the fifth
  // field: one pass over the line.
  /** @type {number[]} */
  const colons = [];
  let end = line.length;
  for (let k = 0; k < line.length; k++) {
    const c = line.charCodeAt(k);
    if (c === 0x5c) k++;
    else if (c === 0x3a) {
      if (colons.length === 4) {
        end = k;
        break;
      }
      colons.push(k);
    }
  }
  if (colons.length < 4) return null;
  const [host, port, database, user] = [0, 1, 2, 3].map((f) => line.slice(f === 0 ? 0 : colons[f - 1] + 1, colons[f]));
  const written = line.slice(colons[3] + 1, end);
  if (!isHost(host) || !isPort(port) || !isWord(database) || !isWord(user) || written.trim() === '') return null;
  return { written, read: written.includes('\\') ? written.replace(/\\(.)/g, '$1') : written };
}

/**
 * @param {string} field
 * @returns {boolean} "*", or a host's name, an address or a socket's folder:
 * no blanks, and a letter, a "/" or an escaped ":" (an IPv6 address), or
 * digits and dots (a dot among them)
 */
function isHost(field) {
  if (field === '*') return true;
  if (!isWord(field)) return false;
  if (/[A-Za-z/]/.test(field) || field.includes('\\:')) return true;
  for (let k = 0; k < field.length; k++) {
    const c = field.charCodeAt(k);
    if (c !== 0x2e && (c < 0x30 || c > 0x39)) return false;
  }
  return field.includes('.');
}

/**
 * @param {string} field
 * @returns {boolean} "*" or a port's digits
 */
function isPort(field) {
  return field === '*' || (field.length <= PORT_DIGITS && /^[0-9]+$/.test(field));
}

/**
 * @param {string} field
 * @returns {boolean} a field with no blanks in it, not empty
 */
function isWord(field) {
  return field !== '' && !/\s/.test(field);
}

// @ts-check
// The readers of the forms real tools write credentials in, one a form: each
// reads a value (an environment variable's, a header's, a JSON member's) and
// gives each credential it finds in it to `hold`, or to `holdNamed` when the
// form names it a credential (its parts are then secrets too). A new form is
// a new reader here, with its own table of cases beside its tests.
//
// Each reader is linear in the value, whatever its shape, and gives at most a
// few times the value's length in credentials.

import { readCommandWords } from './command-words.mjs';
import { readGoMysqlDsn } from './go-mysql-dsn.mjs';
import { readNpmrc } from './npmrc.mjs';
import { readOracleConnect } from './oracle-connect.mjs';
import { readPgpass } from './pgpass.mjs';
import { readPropertyLogins } from './property-logins.mjs';
import { readWebhookUrls } from './webhook-urls.mjs';

/**
 * @typedef {(value: string, hold: (text: string) => void, holdNamed: (text: string) => void) => void} Reader
 */

/** @type {Reader[]} */
export const READERS = [
  // A command line's words: tools' password options, credential flags,
  // .netrc lines, runs that look like credentials.
  readCommandWords,
  // .npmrc lines: a registry's token, password and auth.
  readNpmrc,
  // Connect strings: Go's MySQL data source names, Oracle's user/password@.
  readGoMysqlDsn,
  readOracleConnect,
  // A property listing login:password items (-Dmail.users=...).
  readPropertyLogins,
  // A PostgreSQL password file's lines.
  readPgpass,
  // Chat webhooks' URLs: their tokens on their own.
  readWebhookUrls,
];

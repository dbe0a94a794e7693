// @ts-check
// Diagnostic lines on standard error. Standard error also carries the marker
// lines the application reads, so every diagnostic is one line, never starts
// with a marker prefix, and has the secrets of its scope (a connection's
// credentials, the gateway's own token) replaced before it is written. The
// application keeps these lines in its log, and many quote what an upstream
// or a client sent (an error's message, a message the MCP client could not
// place, an upstream's own standard error): each line is judged as a whole,
// its personal data masked whatever the connection's policies, the last step
// before it is written.

import { keptReading, Secrets } from './secrets.mjs';

const MARKER_PREFIX = '@@HALVIX_';
const LINE_BREAKS = /\r?\n|\r/g;

/**
 * Diagnostic lines with one scope of secrets replaced. A connection's scope
 * (Diagnostics.scoped) replaces that connection's secrets and the gateway's
 * own credentials: its upstream's lines, the warnings about it, and the texts
 * of the calls routed to it. The gateway's own scope (Diagnostics itself)
 * replaces every connection's secrets and its own credentials: a text tied to
 * no connection may quote any of them. So a credential of one connection that
 * is an ordinary word ("admin") is kept where another connection writes it.
 */
export class DiagnosticLines {
  /**
   * @param {{ write(text: string): unknown }} stream
   * @param {Secrets} secrets
   */
  constructor(stream, secrets) {
    this.stream = stream;
    this.secrets = secrets;
  }

  /**
   * @param {unknown} text
   * @returns {string}
   */
  redact(text) {
    return this.secrets.redact(text);
  }

  /**
   * The spans of `text` that redact replaces (see Secrets.redactions).
   * @param {unknown} text
   * @returns {import('./pii/positions.mjs').Replacement[]}
   */
  redactions(text) {
    return this.secrets.redactions(text);
  }

  /**
   * One diagnostic line: secrets replaced, line breaks flattened, personal
   * data masked.
   * @param {string} text
   */
  line(text) {
    this.stream.write(`${judgedLine(text, (t) => this.redact(t))}\n`);
  }

  /** @param {string} text */
  info(text) {
    this.line(`[INFO] ${text}`);
  }

  /** @param {string} text */
  warn(text) {
    this.line(`[WARN] ${text}`);
  }

  /** @param {string} text */
  error(text) {
    this.line(`[ERROR] ${text}`);
  }
}

/**
 * The gateway's diagnostics: its own lines (every secret replaced), the
 * marker lines, and a scope for each connection. Secrets are kept for the
 * process's life: a connection's accumulate under its key, whatever later
 * projections give it. Each set has one automaton, built when the set
 * changes: a connection's own, every connection's together (the gateway's
 * scope), and the gateway's own credentials, which every scope reads beside
 * its own; a change to one connection's secrets rebuilds its set and the
 * gateway's, no other connection's.
 */
export class Diagnostics extends DiagnosticLines {
  /** @param {{ write(text: string): unknown }} stream */
  constructor(stream = process.stderr) {
    const own = new Secrets();
    super(stream, new Secrets([own]));
    this.own = own;
    /** @type {Map<string, DiagnosticLines>} */
    this.connections = new Map(); // connection key -> its scope
  }

  /**
   * Adds the gateway's own credentials, replaced in every text.
   * @param {Iterable<unknown>} values
   */
  addSecrets(values) {
    this.own.add(values);
  }

  /**
   * Adds a projection's secrets: each connection's to its scope (and to the
   * gateway's), the gateway's own to every scope.
   * @param {{ connections: Map<string, string[]>, own: string[] }} secrets
   */
  addProjectionSecrets({ connections, own }) {
    this.own.add(own);
    for (const [key, values] of connections) this.scoped(key).secrets.add(values);
    this.secrets.add([...connections.values()].flat());
  }

  /**
   * The diagnostics of connection `key`: its texts with its own secrets and
   * the gateway's own replaced.
   * @param {string} key
   * @returns {DiagnosticLines}
   */
  scoped(key) {
    let scope = this.connections.get(key);
    if (scope === undefined) {
      scope = new DiagnosticLines(this.stream, new Secrets([this.own]));
      this.connections.set(key, scope);
    }
    return scope;
  }

  /**
   * The readiness line: the gateway's own words and its own address, which
   * the application reads as they are.
   * @param {string} text
   */
  ready(text) {
    this.stream.write(`[INFO] ${text}\n`);
  }

  /**
   * A marker line, written as it is (its content was built from safe texts).
   * @param {string} text
   */
  marker(text) {
    this.stream.write(`${text}\n`);
  }
}

/**
 * A text as one diagnostic line: secrets replaced (`redact`), line breaks read
 * as spaces, never starting with a marker prefix, its personal data masked.
 * Each is done again to what masking wrote (a percent-encoded text masked is
 * its decoded view, which may hold a secret, a line break or a value one layer
 * up) until the line reads clean.
 * @param {string} text
 * @param {(text: string) => string} redact
 * @returns {string}
 */
export function judgedLine(text, redact) {
  return keptReading(text, redact, {
    prepare: (t) => {
      const line = t.replace(LINE_BREAKS, ' ');
      return line.startsWith(MARKER_PREFIX) ? ` ${line}` : line;
    },
  });
}

/**
 * Sends console output through the diagnostics: nothing may reach standard
 * output (the MCP stream in stdio mode) or standard error unredacted.
 * @param {Diagnostics} diagnostics
 */
export function routeConsole(diagnostics) {
  const forward = (/** @type {string} */ level) => (/** @type {unknown[]} */ ...args) => {
    const text = args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : safeJson(a))).join(' ');
    diagnostics.line(`[${level}] ${text}`);
  };
  console.log = forward('INFO');
  console.info = forward('INFO');
  console.debug = forward('DEBUG');
  console.warn = forward('WARN');
  console.error = forward('ERROR');
}

/**
 * @param {unknown} value
 * @returns {string}
 */
function safeJson(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

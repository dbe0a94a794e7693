// Diagnostic lines on standard error. Standard error also carries the marker
// lines the application reads, so every diagnostic is one line, never starts
// with a marker prefix, and has every known secret (credentials, header values,
// tokens) replaced before it is written.

const REDACTED = '[REDACTED]';
const MARKER_PREFIX = '@@HALVIX_';

export class Diagnostics {
  /** @param {{ write(text: string): unknown }} stream */
  constructor(stream = process.stderr) {
    this.stream = stream;
    this.secrets = new Set();
    this.pattern = null;
  }

  /** Adds texts that must never be written (kept for the process's life). */
  addSecrets(values) {
    let added = false;
    for (const value of values) {
      if (typeof value === 'string' && value.length > 0 && !this.secrets.has(value)) {
        this.secrets.add(value);
        added = true;
      }
    }
    if (added) {
      // Longest first, so a secret that contains another is replaced whole.
      const sorted = [...this.secrets].sort((a, b) => b.length - a.length);
      this.pattern = new RegExp(sorted.map(escapeRegExp).join('|'), 'g');
    }
  }

  redact(text) {
    const plain = String(text);
    return this.pattern ? plain.replace(this.pattern, REDACTED) : plain;
  }

  /** One diagnostic line: secrets replaced, line breaks flattened. */
  line(text) {
    let safe = this.redact(text).replace(/\r?\n|\r/g, ' ');
    if (safe.startsWith(MARKER_PREFIX)) safe = ` ${safe}`;
    this.stream.write(`${safe}\n`);
  }

  info(text) {
    this.line(`[INFO] ${text}`);
  }

  warn(text) {
    this.line(`[WARN] ${text}`);
  }

  error(text) {
    this.line(`[ERROR] ${text}`);
  }

  /** A marker line, written as it is (its content was built from safe texts). */
  marker(text) {
    this.stream.write(`${text}\n`);
  }
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * Sends console output through the diagnostics: nothing may reach standard
 * output (the MCP stream in stdio mode) or standard error unredacted.
 */
export function routeConsole(diagnostics) {
  const forward = (level) => (...args) => {
    const text = args.map((a) => (a instanceof Error ? a.message : typeof a === 'string' ? a : safeJson(a))).join(' ');
    diagnostics.line(`[${level}] ${text}`);
  };
  console.log = forward('INFO');
  console.info = forward('INFO');
  console.debug = forward('DEBUG');
  console.warn = forward('WARN');
  console.error = forward('ERROR');
}

function safeJson(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

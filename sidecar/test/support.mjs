// Starting the gateway child as the application does, and reading its standard error.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SIDECAR_DIR = join(dirname(fileURLToPath(import.meta.url)), '..');
export const FIXTURES_DIR = join(SIDECAR_DIR, 'test', 'fixtures');
export const AUDIT_MARKER = '@@HALVIX_AUDIT@@';

/** Spawns index.mjs with the mode variables; collects standard-error lines. */
export function spawnGateway(env, script = join(SIDECAR_DIR, 'index.mjs')) {
  const child = spawn(process.execPath, [script], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  const waiters = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    partial += text;
    const parts = partial.split('\n');
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of [...waiters]) w();
    }
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    lines,
    exited,
    /** Resolves with the first line matching `predicate` (seen before or later). */
    waitForLine(predicate, timeoutMs = 10_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = lines.find(predicate);
          if (found !== undefined) {
            waiters.splice(waiters.indexOf(check), 1);
            clearTimeout(timer);
            resolve(found);
            return true;
          }
          return false;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no such line within ${timeoutMs} ms; lines: ${JSON.stringify(lines)}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    send(frame) {
      child.stdin.write(`${frame}\n`);
    },
    auditEvents() {
      return lines
        .filter((l) => l.startsWith(AUDIT_MARKER))
        .map((l) => JSON.parse(Buffer.from(l.slice(AUDIT_MARKER.length), 'base64url').toString('utf8')));
    },
  };
}

export function frame(generation, runtime) {
  return `{"generation":${generation},"runtime":${JSON.stringify(runtime)}}`;
}

export function emptyProjection() {
  return { configs: [], tools: [], toolEmbeddings: {}, dynamicSearch: false, policies: {} };
}

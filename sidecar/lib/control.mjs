// @ts-check
// The runtime control channel: frames in, answers out, projections put in force.
import { answerLine, FrameError, parseFrame, projectionSecrets } from './frames.mjs';

const utf8 = new TextDecoder('utf-8', { fatal: true });

/**
 * Applies one frame line (bytes without its line feed) to the router and, with
 * `answer` (the default), writes the answer marker. Returns { applied,
 * generation } (generation null when unreadable). A frame that fails while it
 * is applied is answered as failed and logged by its generation; nothing is
 * thrown. Never prints the frame or any of its values. In stdio mode nobody
 * reads an answer, and the launcher passes the child's other lines on to the
 * AI client: no answer is written there.
 * @param {Uint8Array} line
 * @param {{ router: import('./router.mjs').ToolRouter, diagnostics: import('./diagnostics.mjs').Diagnostics, answer?: boolean }} context
 * @returns {{ applied: boolean, generation: string | null }}
 */
export function applyFrameLine(line, { router, diagnostics, answer = true }) {
  let text;
  try {
    text = utf8.decode(line);
  } catch {
    diagnostics.warn('runtime control frame ignored: not UTF-8');
    return { applied: false, generation: null };
  }
  let frame;
  try {
    frame = parseFrame(text);
  } catch (/** @type {any} */ error) {
    if (error instanceof FrameError && error.generation !== null) {
      if (answer) diagnostics.marker(answerLine(false, error.generation));
      diagnostics.warn(`runtime projection ${error.generation} refused: ${error.message}`);
      return { applied: false, generation: error.generation };
    }
    diagnostics.warn(`runtime control frame ignored: ${error.message}`);
    return { applied: false, generation: null };
  }
  try {
    // Each connection's secrets are in force before its upstream starts and
    // writes its first line. A value the rule failed on is replaced whole: the
    // warning names where it stands, never the value or what the rule said.
    const secrets = projectionSecrets(frame.runtime);
    diagnostics.addProjectionSecrets(secrets);
    for (const { key, place, name, error } of secrets.unjudged) {
      diagnostics.scoped(key).warn(`upstream ${key}: the value of ${place} ${name} could not be judged (${error}): it is replaced whole wherever it stands`);
    }
    router.apply(frame.runtime);
  } catch (error) {
    // Failed part way: the frame is answered as failed, and the frames after
    // it are read as ever. What was thrown is named by its class only: its
    // message may quote a value of the frame.
    if (answer) diagnostics.marker(answerLine(false, frame.generation));
    diagnostics.error(`runtime projection ${frame.generation} could not be applied (${thrownName(error)})`);
    return { applied: false, generation: frame.generation };
  }
  if (answer) diagnostics.marker(answerLine(true, frame.generation));
  return { applied: true, generation: frame.generation };
}

/**
 * The class name of what was thrown, when it reads as one; never its message.
 * @param {unknown} thrown
 * @returns {string}
 */
export function thrownName(thrown) {
  try {
    const name = thrown instanceof Error ? thrown.name : '';
    return typeof name === 'string' && /^[A-Za-z_$][A-Za-z0-9_$]{0,63}$/.test(name) ? name : 'an error';
  } catch {
    return 'an error';
  }
}

// No value of a connection's environment stops the gateway: a frame whose
// STDIO connection holds a hostile value (pairs opening braces, numbered,
// never closed or closed once at the end; a run of letters and digits; a
// private key's header followed by its words again and again; percent
// escapes encoded again and again, in pairs under credential keys and under
// setting keys, one escape as deep as the value, parted by "&" in one quoted
// credential) of 16 KiB and of 1 MiB, and the percent layers under
// credential keys of 4 MiB too, under a credential's name is applied (its
// answer line comes), and the gateway then lists its tools and answers a call
// through another connection, a real Python upstream, to a real SDK client
// over Streamable HTTP (the mode whose frames are answered). Each frame goes
// to a sidecar of its own, as the secrets it takes in are kept for the
// process's life. The sidecar's peak resident memory while it takes the frame
// in (its peak during the frame less its resident memory before it, read from
// /proc) grows by at most MOST_RATIO times what a frame holding a plain value
// of the same size as a setting takes, measured in the same run, and by at
// most MOST_MORE bytes a character more than it (judging the setting alone
// has taken from 7 to 40 bytes a character as the rule came to read more
// forms, and 24 times 40 bounds nothing), and SLACK more (the pages a process
// takes and gives back, which at 16 KiB are more than the frame takes): at
// 1 MiB a secret value takes some 27 bytes a character and one holding
// credentials (1.5 times its length in secrets) some 64 (more than the
// setting, where it took 7); the matcher once took some 400 a character of a
// secret, and a value that holds its length squared in secrets takes that
// many characters' worth. Each reading of a long secret was once a text of
// the matcher of its own, and each set of the diagnostics built its own:
// percent layers took some 240 bytes a character more than the setting at 1
// and 4 MiB, 540 in one quoted credential, and seconds to minutes at 4 MiB.
// At 4 MiB only the plain setting and that first shape are measured. Only a
// hang is bounded in time.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { HOSTILE_VALUES } from './hostile-texts.mjs';
import { connectedSidecar, emptyProjection, frame, HANG_MS, pythonConfig, resetPeak, statusKib, textOf, toolsListing } from './support.mjs';

const SIZES = [16 * 1024, 1024 * 1024];
const LARGEST = 4 * 1024 * 1024;
const LARGEST_SHAPE = 'percent layers under credential keys';
const NAME = 'API_KEY';
const SETTING = 'NODE_OPTIONS';
const MOST_RATIO = 24;
const MOST_MORE = 120;
const SLACK = 8 * 1024 * 1024;
// A value of words and spaces: a setting under a setting's name.
const PLAIN = 'a setting of plain words';
const plain = (n) => 'lorem ipsum '.repeat(Math.ceil(n / 12)).slice(0, n);
const VALUES = {
  [PLAIN]: plain,
  ...Object.fromEntries(
    [
      'numbered pairs opening braces never closed',
      'numbered pairs opening braces, one closed at the end',
      'a run of letters and digits',
      "a private key's header, then its words again and again",
      'percent layers under credential keys',
      'percent layers under setting keys',
      'one percent escape layered as deep as the value',
      'percent layers parted by & in one quoted credential',
    ].map((shape) => [shape, HOSTILE_VALUES[shape]]),
  ),
};
// The projection each sidecar starts with: the Python upstream the client calls.
const RUNTIME = { ...emptyProjection(), configs: [pythonConfig('py')], policies: {} };

/**
 * Starts a sidecar, sends it a frame whose connection `held` holds `value`
 * under `name`, and waits for its answer; then lists the tools and calls one.
 * Resolves how many bytes its peak resident memory grew while it took the
 * frame in, per character of the value (NaN where the system does not say).
 */
async function takenIn(value, name = NAME) {
  const connected = await connectedSidecar('http', RUNTIME, { clientName: 'environment-cost' });
  const { sidecar, client } = connected;
  try {
    const ended = sidecar.exited.then(({ code, signal }) => {
      const said = sidecar.lines.find((line) => /FATAL ERROR|RangeError/.test(line)) ?? sidecar.lines.slice(-2).join(' / ');
      throw new Error(`the sidecar ended (${signal ?? code}): ${said.slice(0, 300)}`);
    });
    ended.catch(() => {});
    // The upstream the client calls is open before the frame comes, so that
    // its start is not counted as the frame's.
    await Promise.race([toolsListing(client, 'py__echo'), ended]);
    const pid = sidecar.child.pid;
    const before = resetPeak(pid);
    const runtime = { ...RUNTIME, configs: [pythonConfig('held', { [name]: value }), ...RUNTIME.configs] };
    sidecar.send(frame(2, runtime));
    const answer = await Promise.race([sidecar.waitForLine((line) => /^@@HALVIX_RUNTIME@@(applied|failed):2$/.test(line), HANG_MS), ended]);
    const grew = ((statusKib(pid, 'VmHWM') - before) * 1024) / value.length;
    assert.equal(answer, '@@HALVIX_RUNTIME@@applied:2');
    // The upstream was open before the frame and its connection is kept: its
    // tools are in the first list, so a fault that loses them fails at once.
    const { tools } = await Promise.race([client.listTools(undefined, { timeout: HANG_MS }), ended]);
    assert.ok(tools.some((tool) => tool.name === 'py__echo'), JSON.stringify(tools.map((tool) => tool.name)));
    const result = await Promise.race([client.callTool({ name: 'py__echo', arguments: { text: 'hi' } }, undefined, { timeout: HANG_MS }), ended]);
    assert.equal(textOf(result), 'received {"text": "hi"}');
    return grew;
  } finally {
    await connected.close();
  }
}

for (const size of [...SIZES, LARGEST]) {
  describe(`a frame whose connection holds a hostile value of ${size / 1024} KiB`, () => {
    /** @type {number} */
    let baseline = NaN;

    for (const [shape, make] of Object.entries(VALUES)) {
      if (size === LARGEST && shape !== PLAIN && shape !== LARGEST_SHAPE) continue;
      test(`${shape}: applied, and the gateway answers`, { timeout: 3 * HANG_MS }, async (t) => {
        const grew = await takenIn(make(size), shape === PLAIN ? SETTING : NAME);
        t.diagnostic(`peak resident memory grew ${grew.toFixed(1)} bytes a character`);
        if (shape === PLAIN) baseline = grew;
        else {
          // (NaN where the system does not tell a process's peak.)
          const allowed = Math.min(MOST_RATIO * baseline, baseline + MOST_MORE) + SLACK / size;
          assert.ok(!(grew > allowed), `${grew.toFixed(1)} bytes a character, more than ${allowed.toFixed(1)} (a setting: ${baseline.toFixed(1)})`);
        }
      });
    }
  });
}

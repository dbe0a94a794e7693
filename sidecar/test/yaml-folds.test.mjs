// YAML's folded lines, as PyYAML's yaml.dump writes them with its defaults
// (a long scalar broken at a space past width 80, in the plain,
// single-quoted and double-quoted styles) and as yaml.safe_load reads them
// (one space; an empty line a line break): a value whose groups fall on both
// sides of a fold is found, counted once and masked over its written span,
// fold included. Other text with indented lines keeps its meaning, and "\_"
// is a no-break space only inside a double-quoted YAML scalar. Every dump
// here is written by PyYAML itself.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { applyPiiPolicy, judgeText, maskedUntilClean } from '../lib/pii/index.mjs';
import { yamlFoldsView } from '../lib/pii/yaml-folds.mjs';
import { FOLDED_VALUES, foldedValue, inClearFolded, pythonDumps, pythonYaml, yamlFoldDumps } from './support.mjs';

// Every place of the value in each shape, the fold inside it or not.
const DUMPS = yamlFoldDumps([...Array(89).keys()]);
const BARE = Object.values(FOLDED_VALUES).map(([value]) => value.replaceAll(' ', ''));
const inClear = (text) => inClearFolded(text, BARE);

describe('YAML folds', () => {
  test('PyYAML dumps with a value at every place: found once, masked over its written span, controls as written', () => {
    // (The fold falls inside the value in many of them.)
    assert.ok(DUMPS.filter((c) => c.folded && !c.control).length >= 200);
    const failures = [];
    for (const c of DUMPS) {
      const label = `${c.shape} ${c.kind} after ${c.pad}${c.control ? ' (control)' : ''}: ${JSON.stringify(c.dump)}`;
      const judged = judgeText(c.dump);
      const masked = judgeText(c.dump, { mask: true }).text;
      if (c.control) {
        if (judged.found !== 0) failures.push(`${label}: found ${JSON.stringify(judged.counts)}`);
        if (masked !== c.dump) failures.push(`${label}: changed to ${JSON.stringify(masked)}`);
        continue;
      }
      if (JSON.stringify(judged.counts) !== JSON.stringify({ [c.kind]: 1 })) failures.push(`${label}: found ${JSON.stringify(judged.counts)}`);
      const expected = c.dump.replace(foldedValue(c.value), `[${c.kind}]`);
      if (masked !== expected) failures.push(`${label}: masked ${JSON.stringify(masked)}`);
      if (inClear(masked)) failures.push(`${label}: in clear`);
    }
    assert.deepEqual(failures, [], `${failures.length} of ${DUMPS.length} failing`);
  });

  test('a folded dump inside a JSON text, in a call argument, in a kept text', () => {
    const folded = DUMPS.filter((c) => c.folded && c.pad % 3 === 0);
    const inJson = pythonDumps(folded.map((c) => ({ log: c.dump })));
    const failures = [];
    folded.forEach((c, k) => {
      const found = c.control ? {} : { [c.kind]: 1 };
      const label = `${c.shape} ${c.kind} after ${c.pad}${c.control ? ' (control)' : ''}`;
      if (JSON.stringify(judgeText(inJson[k]).counts) !== JSON.stringify(found)) failures.push(`${label} in JSON: ${JSON.stringify(judgeText(inJson[k]).counts)}`);
      if (JSON.stringify(applyPiiPolicy({ note: c.dump }, 'detect-only').detections) !== JSON.stringify(found)) failures.push(`${label} as an argument`);
      const kept = maskedUntilClean(c.dump);
      if (c.control ? kept !== c.dump : inClear(kept)) failures.push(`${label} kept: ${JSON.stringify(kept)}`);
    });
    assert.deepEqual(failures, [], `${failures.length} failing`);
  });

  test('what a YAML reader joins, and text with indented lines that is no YAML scalar', () => {
    const rows = [
      // text, findings
      // A "key: " or "- " line whose scalar goes on below, more indented.
      ['ERROR: card 4111 1111\n  1111 1111 declined', { CREDIT_CARD: 1 }],
      ['- card 4111 1111\n  1111 1111', { CREDIT_CARD: 1 }],
      ['log:\n  - tel 090 1234\n    5678', { PHONE_NUMBER: 1 }],
      ['note: "card 4111 1111\n  1111 1111"', { CREDIT_CARD: 1 }],
      ["'card 4111 1111\n  1111 1111'\n", { CREDIT_CARD: 1 }],
      ['card 4111 1111\n  1111 1111\n...\n', { CREDIT_CARD: 1 }],
      ['"\\u6C0F\\u540D": 1234 5678\r\n  9018\r\n', { JP_MY_NUMBER: 1 }],
      // An empty line reads as a line break, and a comment ends a plain scalar.
      ["note: 'card 4111 1111\n\n  1111 1111'", {}],
      ['note: card 4111 1111\n  # 1111 1111', {}],
      // No YAML scalar: prose, a table, code, a log line, a scalar that is no
      // YAML (never closed, words after its quote, ": " on a line that goes
      // on, a line less indented), a block scalar.
      ['Please charge the card 4111 1111\n    1111 1111 today.', {}],
      ['2024-01-15 10:00:01 card 4111 1111\n  1111 1111 declined', {}],
      ['| card | 4111 1111 |\n|      | 1111 1111 |', {}],
      ['    total = 4111 1111\n        1111 1111', {}],
      ["note: 'card 4111 1111\n  1111 1111", {}],
      ["note: 'card 4111 1111\n  1111 1111' and more", {}],
      ['card: 4111 1111\n  1111 1111: x', {}],
      ['  card: 4111 1111\n 1111 1111', {}],
      ['note: |\n  4111 1111\n  1111 1111', {}],
      ['note: >\n  4111 1111\n  1111 1111', {}],
    ];
    for (const [text, found] of rows) {
      assert.deepEqual(judgeText(text).counts, found, JSON.stringify(text));
      const masked = judgeText(text, { mask: true }).text;
      if (Object.keys(found).length === 0) assert.equal(masked, text, JSON.stringify(text));
      else assert.ok(!/1111|5678/.test(masked.replace(/^"[^"]*"/, '')), `${JSON.stringify(text)}: ${JSON.stringify(masked)}`);
    }
  });

  test('what the view reads: a fold as one space, empty lines as line breaks, "\'\'" as a quote, "\\_" in double quotes', () => {
    const rows = [
      ["k: 'it''s a\n  b\n\n\n  c'\n", "k: 'it's a b\n\nc'\n"],
      ['k: "a\\_b \\\\_c\\\n  \\ d e\n  f"', 'k: "a\u00a0b \\\\_c\\\n  \\ d e f"'],
      ['- - a\n    b\n  - c\n', '- - a b\n  - c\n'],
      ['k: a\n  b\nl: c', 'k: a b\nl: c'],
    ];
    for (const [text, view] of rows) assert.equal(yamlFoldsView(text)?.text, view, JSON.stringify(text));
    // Each unit of the view knows the span it was read from.
    const view = yamlFoldsView("k: 'a  \n\n   b''c'");
    assert.equal(view?.text, "k: 'a\nb'c'");
    assert.deepEqual([...(view?.starts ?? [])], [0, 1, 2, 3, 4, 5, 12, 13, 15, 16]);
    assert.deepEqual([...(view?.ends ?? [])], [1, 2, 3, 4, 5, 12, 13, 15, 16, 17]);
  });
});

describe('"\\_": a no-break space only inside a double-quoted YAML scalar', () => {
  // Markdown identifiers whose digits are a card's: "\_" is Markdown's
  // escaped underscore.
  const cards = [];
  for (let k = 0; cards.length < 120; k++) {
    const digits = `${2820 + k}1734${7964 + 3 * k}015`;
    for (let d = 0; d < 10; d++) {
      const card = `${digits}${d}`;
      const sum = [...card].reverse().reduce((s, ch, i) => s + (i % 2 ? [0, 2, 4, 6, 8, 1, 3, 5, 7, 9][Number(ch)] : Number(ch)), 0);
      if (sum % 10 === 0) cards.push(card);
    }
  }
  const ids = cards.map((card) => `order\\_${card.match(/.{4}/g).join('\\_')}`);

  test('Markdown identifiers in a table, a list, a JSON string and a repr: as written', () => {
    const table = `| id | status |\n|---|---|\n${ids.map((id) => `| ${id} | shipped |`).join('\n')}\n`;
    const list = ids.map((id) => `- ${id}`).join('\n');
    const texts = [table, list, ...pythonDumps([table, ids]), ...ids, ...ids.map((id) => `'${id.replaceAll('\\', '\\\\')}'`)];
    for (const text of texts) {
      assert.deepEqual(judgeText(text).counts, {}, text.slice(0, 80));
      assert.equal(judgeText(text, { mask: true }).text, text);
    }
  });

  test("YAML's double-quoted \\_ is still read, its escaped backslash is not", () => {
    const [spaced, quoted, plain] = pythonYaml([{ card: '4111\u00a01111\u00a01111\u00a01111', note: '確認' }, { id: `${ids[0]} 確認` }, { id: ids[0] }]);
    assert.match(spaced, /card: "4111\\_1111\\_1111\\_1111"/);
    assert.deepEqual(judgeText(spaced).counts, { CREDIT_CARD: 1 });
    assert.equal(judgeText(spaced, { mask: true }).text, spaced.replace('4111\\_1111\\_1111\\_1111', '[CREDIT_CARD]'));
    // A Markdown identifier in a YAML scalar: "\\_" in double quotes, "\_" plain.
    assert.match(quoted, /id: "order\\\\_/);
    assert.match(plain, /id: order\\_/);
    for (const text of [quoted, plain]) {
      assert.deepEqual(judgeText(text).counts, {}, text);
      assert.equal(judgeText(text, { mask: true }).text, text);
    }
  });
});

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
import {
  FOLDED_VALUES,
  foldedValue,
  inClearFolded,
  noBreakWritten,
  pythonDumps,
  pythonYaml,
  YAML_STYLES,
  yamlFoldDumps,
  yamlNoBreakDumps,
} from './support.mjs';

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

describe('"\\_" in every double-quoted YAML scalar: block and flow style, behind a prefix', () => {
  // PyYAML's dumps in block, flow and mixed style of values written with
  // no-break spaces ("\_" in a double-quoted scalar), the line broken inside
  // the value at some pads, and their controls.
  const CASES = yamlNoBreakDumps([...Array(89).keys()]);
  const label = (c) => `${c.style} ${c.shape} ${c.kind} after ${c.pad}${c.control ? ' (control)' : ''}`;
  const found = (c) => (c.control ? {} : { [c.kind]: 1 });
  const masked = (c, text) => (c.control ? text : text.replace(noBreakWritten(c.value), `[${c.kind}]`));
  // A text judged: its findings as expected, masked over the value's written
  // span, or as written.
  const judged = (c, text, where, failures) => {
    const counts = judgeText(text).counts;
    if (JSON.stringify(counts) !== JSON.stringify(found(c))) failures.push(`${label(c)} ${where}: found ${JSON.stringify(counts)} in ${JSON.stringify(text)}`);
    const got = judgeText(text, { mask: true }).text;
    if (got !== masked(c, text)) failures.push(`${label(c)} ${where}: masked ${JSON.stringify(got)}`);
  };

  test('PyYAML dumps in each flow style: alone, in a JSON text and as an upstream error text', () => {
    for (const style of YAML_STYLES) assert.ok(CASES.some((c) => c.style === style && c.broken && !c.control), style);
    assert.ok(CASES.some((c) => c.style === 'flow' && /,\n +value: "/.test(c.dump)));
    const inJson = pythonDumps(CASES.map((c) => ({ log: c.dump })));
    const failures = [];
    CASES.forEach((c, k) => {
      judged(c, c.dump, 'alone', failures);
      judged(c, `Upstream py failed: MCP error -32000: ${c.dump}`, 'as an error text', failures);
      const counts = judgeText(inJson[k]).counts;
      if (JSON.stringify(counts) !== JSON.stringify(found(c))) failures.push(`${label(c)} in a JSON text: found ${JSON.stringify(counts)}`);
      const got = judgeText(inJson[k], { mask: true }).text;
      if (c.control ? got !== inJson[k] : JSON.parse(got).log !== masked(c, c.dump)) failures.push(`${label(c)} in a JSON text: masked ${JSON.stringify(got)}`);
    });
    assert.deepEqual(failures, [], `${failures.length} failing`);
  });

  test("each line of a dump behind the gateway's log prefix", () => {
    const failures = [];
    for (const c of CASES.filter((d) => !d.broken)) {
      for (const line of c.dump.split('\n').filter((l) => l !== '')) {
        const text = `[upstream py] ${line}`;
        if (noBreakWritten(c.value).test(line)) judged(c, text, 'logged', failures);
        else if (judgeText(text).found !== 0 || judgeText(text, { mask: true }).text !== text) failures.push(`${label(c)}: ${JSON.stringify(text)} changed`);
      }
    }
    assert.deepEqual(failures, [], `${failures.length} failing`);
  });

  test('what the view reads: "\\_" and folds in a double-quoted scalar wherever it stands, nothing outside one', () => {
    const rows = [
      // text, view (null: none)
      // In flow collections, behind a prefix, as a key.
      ['{k: "a\\_b", l: c\\_d}', '{k: "a\u00a0b", l: c\\_d}'],
      ['["a\\_b","c\\_d"]', '["a\u00a0b","c\u00a0d"]'],
      ['[[[{k: ["a\\_b"]}]]]', '[[[{k: ["a\u00a0b"]}]]]'],
      ['[upstream py] k: "a\\_b"', '[upstream py] k: "a\u00a0b"'],
      ['[upstream py] - "a\\_b" # c\\_d', '[upstream py] - "a\u00a0b" # c\\_d'],
      ['Upstream py failed: MCP error -32000: {k: ["a\\_b", c]}\n', 'Upstream py failed: MCP error -32000: {k: ["a\u00a0b", c]}\n'],
      ['x: {"a\\_b": c}', 'x: {"a\u00a0b": c}'],
      // Over lines: an escaped line break stays (escapes.mjs reads it), a
      // fold reads as a space, an empty line as a line break.
      ['- {k: "a\\_b\\\n    \\_c"}', '- {k: "a\u00a0b\\\n    \u00a0c"}'],
      ['{k: "a b  \n    c\n\n    d"}', '{k: "a b c\nd"}'],
      ['{k: "a\\\n\n    b"}', '{k: "a\\\n\nb"}'],
      ['{k: "a\\ \n    b"}', '{k: "a\\  b"}'],
      ['{k: "a b\r\n    c\\_d"}\r\n', '{k: "a b c\u00a0d"}\r\n'],
      ['[upstream py] {k: "a\n  b", l: "c\\_d"}', '[upstream py] {k: "a b", l: "c\u00a0d"}'],
      // A log's line of a scalar broken with an escaped line break: its
      // start (the text ends right after the backslash) or its end (the
      // text's first quote closes it).
      ['[upstream py] note: "a b\\_c\\', '[upstream py] note: "a b\u00a0c\\'],
      ['[upstream py]   \\ a\\_b end"}', '[upstream py]   \\ a\u00a0b end"}'],
      ['[upstream py]     a\\_b end", c: "d\\_e"}', '[upstream py]     a\u00a0b end", c: "d\u00a0e"}'],
      // No double-quoted YAML scalar: Markdown, an escaped backslash, words
      // after the closing quote or glued to the opening one, an escape YAML
      // has not, a quote never closed, a line that goes on unindented.
      ['| order\\_2820\\_1734 |\n|  x\\_y  |', null],
      ['{k: "a\\\\_b"}', null],
      ['say "a\\_b" now', null],
      ['He wrote "order\\_2820\\_1734".', null],
      ['x"a\\_b"', null],
      ['{k: "C:\\Users\\x\\_1"}', null],
      ['{k: "a\\_b}\n', null],
      ['{k: "a\\_b\nc"}', null],
      ["{k: 'say \"a\\_b\"'}", null],
      ['order\\_2820\\_1734\\', null],
      ['order\\_2820\\_1734 said "yes"', null],
      ['order\\_2820 \\* x"', null],
      ['[upstream py]   \\ a\\_b end" more', null],
      ['[upstream py] a\\_b\n  c"', null],
    ];
    const failures = [];
    for (const [text, view] of rows) {
      const got = yamlFoldsView(text)?.text ?? null;
      if (got !== view) failures.push(`${JSON.stringify(text)}: ${JSON.stringify(got)}`);
    }
    assert.deepEqual(failures, []);
    // Each unit of the view knows the span it was read from.
    const view = yamlFoldsView('[k: "a\\_b\n  c"]');
    assert.equal(view?.text, '[k: "a\u00a0b c"]');
    assert.deepEqual([...(view?.starts ?? [])], [0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 13, 14]);
    assert.deepEqual([...(view?.ends ?? [])], [1, 2, 3, 4, 5, 6, 8, 9, 12, 13, 14, 15]);
  });

  test('Markdown identifiers in flow dumps, behind a prefix, beside double-quoted scalars: as written', () => {
    const ids = ['4111111111111111', '4242424242424242', '5555555555554444'].map((card) => `order\\_${card.match(/.{4}/g).join('\\_')}`);
    const values = [ids, { id: ids[0], note: '確認' }, { rows: [{ id: ids[1], note: `${ids[2]} 確認` }] }];
    const texts = [];
    for (const style of YAML_STYLES) {
      for (const dump of pythonYaml(values, style)) {
        texts.push(dump, `Upstream py failed: MCP error -32000: ${dump}`, ...dump.split('\n').map((line) => `[upstream py] ${line}`));
      }
    }
    texts.push(`[upstream py] | ${ids[0]} | "shipped" |`, `note: "see below" ${ids[0]}`, `"a" ${ids[0]} "b"`);
    assert.ok(texts.some((t) => /\{id: order\\_4111/.test(t)));
    for (const text of texts) {
      assert.deepEqual(judgeText(text).counts, {}, text);
      assert.equal(judgeText(text, { mask: true }).text, text);
    }
  });
});

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import {
  findPii,
  maskName,
  maskText,
  scanJson,
  applyPiiPolicy,
  applyResultPolicy,
  scanJsonText,
  judgeText,
  jsonSpans,
  maskedNameView,
  maskedUntilClean,
  VIEW_LAYERS,
  piiBlockedResult,
  piiAuditFields,
  luhnValid,
  myNumberValid,
  normalizePolicy,
} from '../lib/pii/index.mjs';
import { JsonNumber, parseJsonKeepingNumbers } from '../lib/json-numbers.mjs';
import { MY_NUMBER, PHONE, percentEncoded, pythonBlobs, pythonDumps } from './support.mjs';

// What the detector reports for a text: [[kind, matched text], ...].
function found(text) {
  return findPii(text).map((f) => [f.kind, text.slice(f.start, f.end)]);
}

// Per kind: texts with the value that must be found, and texts that must
// yield nothing of any kind.
const TABLES = {
  EMAIL: {
    hits: [
      ['write to alice@example.com today', 'alice@example.com'],
      ['<a.b+tag_1%x@mail.example.co.jp>', 'a.b+tag_1%x@mail.example.co.jp'],
      ['end of sentence bob@example.org.', 'bob@example.org'],
      ['.lead@example.net', 'lead@example.net'],
      ['https://x.test/?q=1&user@example.com', 'user@example.com'],
      ['連絡先：taro.yamada@example.jp まで', 'taro.yamada@example.jp'],
      ['連絡先：taro＠example.co.jp', 'taro＠example.co.jp'], // full-width at sign
      ['mail user@例え.jp today', 'user@例え.jp'], // internationalised domain
      ['info@bücher.de', 'info@bücher.de'],
      ['xn: user@xn--r8jz45g.jp', 'user@xn--r8jz45g.jp'],
      ['taro@例え.テスト', 'taro@例え.テスト'],
      ['taro@example.jpまで連絡', 'taro@example.jp'], // the ASCII top-level label ends where the Japanese text starts
      ['hanako＠例え.jpです', 'hanako＠例え.jp'],
      ['mail taro@example.com-based tools', 'taro@example.com'], // a hyphen glues a word to the top-level label
    ],
    misses: [
      'twitter handle @alice',
      'user@localhost',
      'name@domain.c',
      'a@b.123',
      'trailing.@example.com',
      'ends with at@',
      'a@-bad.com',
      'x@y..com',
      'user@例え',
      '＠例え.jp',
      'price 12＠100.00',
      'x@例え.jp1',
      'ver@1.2.3',
    ],
  },
  PHONE_NUMBER: {
    hits: [
      ['call +81 90-1234-5678 now', '+81 90-1234-5678'],
      ['+1 (555) 123-4567', '+1 (555) 123-4567'],
      ['+14155552671', '+14155552671'],
      ['+44 (0)20 7946 0958', '+44 (0)20 7946 0958'],
      ['office (555) 234-5678', '(555) 234-5678'],
      ['555-123-4567', '555-123-4567'],
      ['1 415 555 2671', '1 415 555 2671'],
      ['03-1234-5678', '03-1234-5678'],
      ['携帯：090-1234-5678です', '090-1234-5678'],
      ['０９０－１２３４－５６７８', '０９０－１２３４－５６７８'],
      ['0120-123-456 toll free', '0120-123-456'],
      ['tel:+33 1 23 45 67 89', '+33 1 23 45 67 89'],
      ['03(1234)5678', '03(1234)5678'],
      ['携帯 09012345678 まで', '09012345678'], // mobile without separators
      ['０８０１２３４５６７８です', '０８０１２３４５６７８'],
      ['tel:07012345678', '07012345678'],
    ],
    misses: [
      'on 2024-01-15 10:30',
      'version 0.10.2025.1234',
      'id 1700000000123',
      'x+12345678',
      '123-4567',
      '12:30:45',
      'order 4-8-15-16-23-42',
      '1+1=2, 3*4=12',
      'ref ABC090-1234-5678',
      '+0 123 456 789',
      // Near misses of the mobile number without separators.
      'order 090123456789', // twelve digits
      '0901234567', // ten digits
      '05012345678', // not a mobile prefix
      '19012345678',
      'ORD09012345678',
      'order 09012345678-2',
      'build 2.09012345678',
      'date 20240901123456',
    ],
  },
  CREDIT_CARD: {
    hits: [
      ['card 4111 1111 1111 1111.', '4111 1111 1111 1111'],
      ['4111-1111-1111-1111', '4111-1111-1111-1111'],
      ['pan=5555555555554444;', '5555555555554444'],
      ['amex 3782 822463 10005', '3782 822463 10005'],
      ['6011000990139424', '6011000990139424'],
      ['qty 1 4111111111111111', '4111111111111111'],
      ['card 4111.1111.1111.1111 exp', '4111.1111.1111.1111'],
      ['4111/1111/1111/1111', '4111/1111/1111/1111'],
      ['amex 3782.822463.10005', '3782.822463.10005'],
      ['card 4111 1111-1111 1111 exp', '4111 1111-1111 1111'], // spaces and hyphens mixed, as typed
    ],
    misses: [
      '4111111111111112', // Luhn fails
      '0000000000000000',
      '9111111111111111119', // leading 9
      'x4111111111111111',
      '4111111111111111234567', // too long
      'id 9d2c4a1e-5b6f-4c3d-8e9f-4111111111111111',
      '41 11 11 11 11 11 11 11', // groups too short
      '4111.1111-1111.1111', // mixed separators
      '4111.1111.1111.1112', // Luhn fails
      '2024/12/13', // dates
      '2024.12.13 10:30',
      '13/12/2024',
      '10.0.19045.3803', // version strings
      'v4.111.1111.1111',
      'release 4111.1111.1111.1111.2',
      '12/4111/1111/1111/1111', // a path of numbers
      'order 2024/0001/0002/0004', // order numbers
      'PO-4111.1111.1111.1111',
    ],
  },
  IP_ADDRESS: {
    hits: [
      ['host 192.168.1.10 up', '192.168.1.10'],
      ['from 10.0.0.1.', '10.0.0.1'],
      ['[2001:db8::1]:443', '2001:db8::1'],
      ['fe80::1ff:fe23:4567:890a', 'fe80::1ff:fe23:4567:890a'],
      ['2001:0db8:85a3:0000:0000:8a2e:0370:7334', '2001:0db8:85a3:0000:0000:8a2e:0370:7334'],
      ['mapped ::ffff:192.0.2.128 here', '::ffff:192.0.2.128'],
    ],
    misses: [
      '256.1.1.1',
      '1.2.3',
      '1.2.3.4.5',
      'host 10.0.0.1.nip.io',
      '01.2.3.4',
      'v1.2.3.4',
      'mac 00:1a:2b:3c:4d:5e',
      'time 12:30:45',
      'std::vector',
      'a::',
    ],
  },
  US_SSN: {
    hits: [
      ['ssn 123-45-6789', '123-45-6789'],
      ['SSN: 078 05 1120', '078 05 1120'],
    ],
    misses: ['000-12-3456', '666-12-3456', '900-12-3456', '123-00-4567', '123-45-0000', '123456789', '123-45-6789-0', '123-45 6789'],
  },
  JP_MY_NUMBER: {
    hits: [
      ['個人番号 123456789018', '123456789018'],
      ['1234 5678 9018', '1234 5678 9018'],
      ['9876-5432-1093', '9876-5432-1093'],
    ],
    misses: ['123e4567-e89b-12d3-a456-123456789018', 'build 2.123456789018', '123456789018-rc1', '123456789012', '1234567890180', '1234-5678 9018', '111111111111', 'A123456789018'],
  },
};

describe('detection per kind', () => {
  for (const [kind, { hits, misses }] of Object.entries(TABLES)) {
    describe(kind, () => {
      for (const [text, value] of hits) {
        test(`finds ${JSON.stringify(value)} in ${JSON.stringify(text)}`, () => {
          assert.deepEqual(found(text), [[kind, value]]);
        });
      }
      for (const text of misses) {
        test(`finds nothing in ${JSON.stringify(text)}`, () => {
          assert.deepEqual(found(text), []);
        });
      }
    });
  }
});

// Characters that do not show: format characters (zero-width space, joiners,
// soft hyphen, word joiner, byte order mark, direction marks), the combining
// grapheme joiner, variation selectors and Hangul fillers between any two
// characters of a text leave it as it was for the detectors.
describe('format characters are ignored', () => {
  const FORMAT = ['\u200b', '\u200d', '\u200c', '\u00ad', '\u2060', '\ufeff', '\u200e', '\u{e0041}'];
  const OTHER = ['\u034f', '\ufe0f', '\u115f', '\ufe00', '\u1160', '\u3164', '\uffa0'];
  for (const invisible of [FORMAT, OTHER]) {
  const spread = (text) => Array.from(text).map((ch, k) => (k === 0 ? ch : invisible[k % invisible.length] + ch)).join('');
  for (const [kind, { hits, misses }] of Object.entries(TABLES)) {
    for (const [text, value] of hits) {
      const hidden = spread(value);
      const row = text.replace(value, hidden);
      test(`finds ${JSON.stringify(hidden)} in ${JSON.stringify(row)}`, () => {
        assert.deepEqual(found(row), [[kind, hidden]]);
        assert.equal(maskText(row).text, row.replace(hidden, `[${kind}]`));
      });
    }
    for (const text of misses) {
      const row = spread(text);
      test(`finds nothing in ${JSON.stringify(row)}`, () => {
        assert.deepEqual(found(row), []);
      });
    }
  }
  }
  // Each one alone hides a card as a zero-width space would.
  for (const ch of OTHER) {
    test(`a card with U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} inside is found`, () => {
      assert.equal(maskText(`card 4111${ch}1111${ch}1111${ch}1111 ok`).text, 'card [CREDIT_CARD] ok');
    });
  }
});

describe('tabs and full-width dots', () => {
  const rows = [
    ['card\t4111\t1111\t1111\t1111.', 'CREDIT_CARD', '4111\t1111\t1111\t1111'],
    ['携帯\t090\t1234\t5678', 'PHONE_NUMBER', '090\t1234\t5678'],
    ['ssn\t123\t45\t6789', 'US_SSN', '123\t45\t6789'],
    ['連絡先：taro．yamada＠example．com まで', 'EMAIL', 'taro．yamada＠example．com'],
    ['taro．yamada@example．co．jpです', 'EMAIL', 'taro．yamada@example．co．jp'],
    // The spaces written between digit groups: figure space, thin space, narrow no-break space.
    ['card 4111\u20071111\u20071111\u20071111', 'CREDIT_CARD', '4111\u20071111\u20071111\u20071111'],
    ['carte 4111\u20091111\u20091111\u20091111', 'CREDIT_CARD', '4111\u20091111\u20091111\u20091111'],
    ['carte 4111\u202f1111\u202f1111\u202f1111 !', 'CREDIT_CARD', '4111\u202f1111\u202f1111\u202f1111'],
    ['tél 090\u202f1234\u202f5678', 'PHONE_NUMBER', '090\u202f1234\u202f5678'],
    ['ssn 123\u200945\u20096789', 'US_SSN', '123\u200945\u20096789'],
    ['番号 1234\u20075678\u20079018', 'JP_MY_NUMBER', '1234\u20075678\u20079018'],
    // Ideographic full stops and the small at sign, as Japanese input writes them.
    ['連絡先：taro。yamada＠example。com まで', 'EMAIL', 'taro。yamada＠example。com'],
    ['mail taro｡yamada﹫example｡co｡jp', 'EMAIL', 'taro｡yamada﹫example｡co｡jp'],
    ['連絡先はtaro@example.com。次にお電話ください', 'EMAIL', 'taro@example.com'],
  ];
  for (const [text, kind, value] of rows) {
    test(`finds ${JSON.stringify(value)} in ${JSON.stringify(text)}`, () => {
      assert.deepEqual(found(text), [[kind, value]]);
    });
  }
  // Every row of the e-mail table with full-width dots (and at signs) in
  // place of the ASCII ones gives what the row gives.
  const wide = (text) => text.replaceAll('.', '．');
  const wider = (text) => wide(text).replaceAll('@', '＠');
  // The ideographic full stops are an address's dots before ASCII only: a
  // label of other letters after one (an internationalised top-level label)
  // is not read as part of the address.
  const ideographic = (text) => text.replaceAll('.', '。').replaceAll('@', '﹫');
  const halfWidth = (text) => text.replaceAll('.', '｡');
  for (const form of [wide, wider, ideographic, halfWidth]) {
    for (const [text, value] of TABLES.EMAIL.hits) {
      if (form === ideographic || form === halfWidth ? /\.[^A-Za-z0-9]/.test(value) : false) continue;
      test(`finds ${JSON.stringify(form(value))} in ${JSON.stringify(form(text))}`, () => {
        assert.deepEqual(found(form(text)), [['EMAIL', form(value)]]);
      });
    }
    for (const text of TABLES.EMAIL.misses) {
      test(`finds nothing in ${JSON.stringify(form(text))}`, () => {
        assert.deepEqual(found(form(text)), []);
      });
    }
  }
});

// Characters are judged by their Unicode class: the near neighbours of the
// characters above that people type between a number's groups or in an
// address (a Japanese keyboard's long vowel mark for a dash, runs and mixes of
// separators, the typographic spaces, full-width and small signs, controls and
// other characters that do not show) hide nothing.
describe('characters by class', () => {
  const code = (ch) => [...ch].map((c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`).join(' ');
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, k) => String.fromCodePoint(from + k));
  // Shapes: a character (or run) -> [text, the value in it, its kind].
  const SHAPES = {
    card: (s) => [`card 4111${s}1111${s}1111${s}1111 ok`, `4111${s}1111${s}1111${s}1111`, 'CREDIT_CARD'],
    phone: (s) => [`tel 090${s}1234${s}5678 ok`, `090${s}1234${s}5678`, 'PHONE_NUMBER'],
    'North American phone': (s) => [`office 555${s}123${s}4567 ok`, `555${s}123${s}4567`, 'PHONE_NUMBER'],
    'address dots': (d) => [`mail taro${d}yamada@example${d}co${d}jp ok`, `taro${d}yamada@example${d}co${d}jp`, 'EMAIL'],
    'inside an address': (h) => [`mail taro.ya${h}mada@exam${h}ple.com ok`, `taro.ya${h}mada@exam${h}ple.com`, 'EMAIL'],
  };
  const HIDDEN = [...range(0x00, 0x01), '\u0008', '\u000e', '\u001b', '\u001f', '\u007f', '\u0080', '\u008d', '\u009b', '\u009f', ...range(0x180b, 0x180f), '\u17b4', '\u17b5', '\u2800'];
  const NEIGHBOURS = [
    ['the long vowel mark between digits', ['ー', 'ｰ'], ['card', 'phone']],
    ['runs of separators', ['  ', ' - ', '- ', ' \u3000'], ['card', 'phone']],
    ['typographic spaces', [...range(0x2000, 0x200a), '\u205f', '\u1680'], ['card', 'phone']],
    ['the full-width full stop between digit groups', ['．'], ['card', 'North American phone']],
    ['the full-width solidus between digit groups', ['／'], ['card']],
    ['the small full stop and the one dot leader', ['﹒', '․'], ['address dots', 'card']],
    ['controls and other characters that do not show', HIDDEN, ['card', 'phone', 'inside an address']],
  ];
  const rows = [];
  for (const [label, chars, shapes] of NEIGHBOURS) {
    for (const ch of chars) for (const shape of shapes) rows.push([`${label}: ${code(ch)} (${shape})`, ...SHAPES[shape](ch)]);
  }
  // Mixed separators, as typed.
  rows.push(['mixed separators (card)', 'card 4111 1111-1111 1111 ok', '4111 1111-1111 1111', 'CREDIT_CARD']);
  rows.push(['mixed separators (card, dash first)', 'card 4111-1111 1111 - 1111 ok', '4111-1111 1111 - 1111', 'CREDIT_CARD']);
  rows.push(['mixed separators (US SSN kept strict, here uniform)', 'ssn 123 - 45 - 6789 ok', '123 - 45 - 6789', 'US_SSN']);
  rows.push(['a long vowel mark between full-width digits', '携帯：０９０ー１２３４ー５６７８です', '０９０ー１２３４ー５６７８', 'PHONE_NUMBER']);
  rows.push(['mathematical digits fold to ASCII', 'card 𝟒𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 ok', '𝟒𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏 𝟏𝟏𝟏𝟏', 'CREDIT_CARD']);
  rows.push(['variation selectors beyond U+E0100', 'card 4111\u{e0100}1111\u{e01ef}1111\u{e0100}1111 ok', '4111\u{e0100}1111\u{e01ef}1111\u{e0100}1111', 'CREDIT_CARD']);

  for (const [label, text, value, kind] of rows) {
    test(`${label}: found and masked over exactly its characters`, () => {
      assert.deepEqual(found(text), [[kind, value]]);
      assert.equal(maskText(text).text, text.replace(value, `[${kind}]`));
    });
  }

  // Every member of each class, not only the ones people are known to type.
  test('every space separator and dash punctuation parts groups; every default-ignorable, format and control character inside a value is skipped', () => {
    const failed = [];
    const lineBreaks = new Set(['\n', '\u000b', '\u000c', '\r', '\u0085']);
    for (let cp = 0; cp <= 0x10ffff; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      const ch = String.fromCodePoint(cp);
      let text;
      let value;
      if (/[\p{Zs}\p{Pd}\t]/u.test(ch)) {
        if (ch === ' ' || ch === '-') continue;
        value = `4111${ch}1111${ch}1111${ch}1111`;
      } else if (/[\p{Default_Ignorable_Code_Point}\p{Cf}\p{Cc}]/u.test(ch) && !lineBreaks.has(ch)) {
        value = `41${ch}11 1111 11${ch}11 1${ch}111`;
      } else continue;
      text = `card ${value} ok`;
      if (JSON.stringify(found(text)) !== JSON.stringify([['CREDIT_CARD', value]])) failed.push(code(ch));
    }
    assert.deepEqual(failed, []);
  });

  // Generated texts of the tables' rows, each character written as another of
  // its class at random (full-width or mathematical digits, full-width and
  // small signs, typographic spaces and dashes, the long vowel mark between
  // digits, a ligature), with hidden characters put in at random: the same
  // findings, each over the characters its value was written with.
  test('texts rewritten within each class: the same findings over the characters written', () => {
    let seed = 55;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const pick = (list) => list[Math.floor(random() * list.length)];
    const HIDE = ['\u200b', '\u0001', '\u180b', '\u{e0100}', '\u2800', '\u00ad', '\u2060', '\u009b'];
    const rows = [];
    for (const { hits, misses } of Object.values(TABLES)) rows.push(...hits.map(([text]) => text), ...misses);
    const digitOf = (ch, d) => pick([ch, String.fromCharCode(0xff10 + d), String.fromCodePoint(0x1d7ce + d), String.fromCodePoint(0x1d7ec + d)]);
    for (let round = 0; round < 400; round++) {
      const base = Array.from({ length: 1 + Math.floor(random() * 3) }, () => pick(rows)).join(pick([' ', ', ', '; ', '\n']));
      // Each character of `base` becomes a piece of the rewritten text.
      const pieces = [];
      for (let k = 0; k < base.length; k++) {
        const ch = base[k];
        const d = ch.charCodeAt(0) - 0x30;
        let piece = ch;
        if (d >= 0 && d <= 9) piece = digitOf(ch, d);
        else if (ch === ' ') piece = pick([' ', '\u2003', '\u3000', '\u00a0', '\u205f', '\t']);
        else if (ch === '-') piece = pick(['-', '\u2010', '\u2013', '\uff0d', '\u2212', ...(/[0-9]/.test(base[k - 1] ?? '') && /[0-9]/.test(base[k + 1] ?? '') ? ['ー', 'ｰ'] : [])]);
        else if (ch === '.') piece = pick(['.', '\uff0e', '\ufe52', '\u2024']);
        else if (ch === '@') piece = pick(['@', '\uff20', '\ufe6b']);
        else if (ch === '/') piece = pick(['/', '\uff0f']);
        else if (ch === '+') piece = pick(['+', '\uff0b']);
        if (random() < 0.15) piece = pick(HIDE) + piece;
        pieces.push(piece);
      }
      // A ligature for "fi" now and then: one character for two.
      const starts = [];
      let text = '';
      for (let k = 0; k < pieces.length; k++) {
        starts.push(text.length);
        if (base[k] === 'f' && base[k + 1] === 'i' && pieces[k] === 'f' && pieces[k + 1] === 'i' && random() < 0.5) {
          starts.push(text.length);
          text += '\ufb01';
          k++;
          continue;
        }
        text += pieces[k];
      }
      starts.push(text.length);
      // Where the piece of base character k starts, past hidden characters put before it.
      const shown = (k) => {
        let at = starts[k];
        while (HIDE.some((h) => text.startsWith(h, at)) && at < starts[k + 1]) at += [...HIDE].find((h) => text.startsWith(h, at)).length;
        return at;
      };
      const expected = findPii(base).map((f) => [f.kind, text.slice(shown(f.start), starts[f.end] === starts[f.end - 1] ? starts[f.end + 1] : starts[f.end])]);
      assert.deepEqual(found(text), expected, `${JSON.stringify(base)} written ${JSON.stringify(text)}`);
    }
  });

  // Near misses written with the same characters still yield nothing.
  const MISSES = [
    '2024ー01ー15', // a date
    '２０２４－０１－１５',
    'v1ー2ー3',
    'gpt\u20104.1', // model names with a typographic hyphen
    'claude\u20133.5\u2013sonnet',
    'build\u20032024\u200301\u200315',
    'build  2024  01  15',
    '12:30\u2002\u2013\u200213:45', // times
    '10〜20名',
    'pages 100 \u2014 200',
    '4111 - 1111 - 1111 - 1112', // Luhn fails
    '4111ー1111ー1111ー1112',
    '4111\u20031111\u20031111\u20031112',
    '4111\u200b1111\u00011111\u180e1112',
    '4111．1111－1111．1111', // dots and dashes mixed
    '4111    1111    1111    1111', // a run too long: table columns
    'サーバー3台とコーヒー2杯',
    '1\u202f234\u202f567,89 €', // thousands
    'order 4ー8ー15ー16ー23ー42',
    // Groups on separate lines are kept apart.
    '4111\n1111\n1111\n1111',
    '4111\r\n1111\r\n1111\r\n1111',
    '090\u20281234\u20285678',
    '4111\u000b1111\u000c1111\u00851111',
  ];
  for (const text of MISSES) {
    test(`finds nothing in ${JSON.stringify(text)}`, () => {
      assert.deepEqual(found(text), []);
    });
  }
});

// Names (tool names, a client's name and version) are identifiers: "_" and
// "-" between a word and a number or an address separate them there.
test('in names, a value glued to a word by "_" or "-" is found', () => {
  const rows = [
    ['card_4111111111111111', 'card_[CREDIT_CARD]'],
    ['lookup-4111111111111111', 'lookup-[CREDIT_CARD]'],
    ['tel_090-1234-5678', 'tel_[PHONE_NUMBER]'],
    ['4111111111111111_card', '[CREDIT_CARD]_card'],
    ['nobody__4111-1111-1111-1111', 'nobody__[CREDIT_CARD]'],
    ['call_+81-90-1234-5678_now', 'call_[PHONE_NUMBER]_now'],
    ['host-10.0.0.1', 'host-[IP_ADDRESS]'],
    ['host_fe80::1ff:fe23:4567:890a_up', 'host_[IP_ADDRESS]_up'],
    ['ip-2001:db8::1', 'ip-[IP_ADDRESS]'],
    ['ssn_123-45-6789', 'ssn_[US_SSN]'],
    ['mynumber-123456789018', 'mynumber-[JP_MY_NUMBER]'],
    ['taro.yamada@example.com', '[EMAIL]'],
    ['mail_taro_1990@example.com', '[EMAIL]'],
    ['taro@example.com_v2', '[EMAIL]_v2'],
    ['taro@example.com-beta', '[EMAIL]-beta'],
    ['by-taro．yamada＠example．com', '[EMAIL]'],
    ['by-taro。yamada﹫example。com', '[EMAIL]'],
    ['card_4111_1111_1111_1111', 'card_[CREDIT_CARD]'],
    ['card.4111111111111111', 'card.[CREDIT_CARD]'],
    ['tel_090_1234_5678', 'tel_[PHONE_NUMBER]'],
    ['ssn_123_45_6789', 'ssn_[US_SSN]'],
    ['host.10.0.0.1', 'host.[IP_ADDRESS]'],
    ['mynumber.123456789018', 'mynumber.[JP_MY_NUMBER]'],
    ['card\u200b_4111\u00ad1111\u200d1111\u20601111', 'card\u200b_[CREDIT_CARD]'],
    ['tel_090ー1234ー5678', 'tel_[PHONE_NUMBER]'],
    ['card_4111\u20031111\u20031111\u20031111', 'card_[CREDIT_CARD]'],
    ['card－４１１１ １１１１－１１１１ １１１１', 'card－[CREDIT_CARD]'],
    ['by\u2010taro﹒yamada@example․com', '[EMAIL]'],
    ['card_4111\u00011111\u180b1111\u28001111_v2', 'card_[CREDIT_CARD]_v2'],
    // Names without personal data are left alone.
    ['lookup__by_id', 'lookup__by_id'],
    ['get_feed_data-cafe', 'get_feed_data-cafe'],
    ['claude-code', 'claude-code'],
    ['2.1.0-beta.3', '2.1.0-beta.3'],
    ['build_20240101', 'build_20240101'],
    ['v1-2-3', 'v1-2-3'],
    ['v1_2_3', 'v1_2_3'],
    ['build_2024_01_15', 'build_2024_01_15'],
    ['claude-3.5-sonnet', 'claude-3.5-sonnet'],
    ['gpt-4.1', 'gpt-4.1'],
    ['gpt\u20104.1', 'gpt\u20104.1'],
    ['claude\u20133.5\u2013sonnet', 'claude\u20133.5\u2013sonnet'],
    ['build\u20032024ー01ー15', 'build\u20032024ー01ー15'],
    ['node.20', 'node.20'],
    ['release.2024.01', 'release.2024.01'],
    ['1.0.0_rc_2', '1.0.0_rc_2'],
    ['id_1700000000123', 'id_1700000000123'],
  ];
  for (const [name, masked] of rows) {
    assert.equal(maskName(name), masked, name);
  }
  // Elsewhere such a number is part of an identifier.
  for (const text of ['card_4111111111111111', 'lookup-4111111111111111', 'tel_090-1234-5678', 'card_4111_1111_1111_1111', 'card.4111111111111111']) {
    assert.deepEqual(found(text), [], text);
  }
});

test('check digits', () => {
  const digits = (s) => [...s].map(Number);
  assert.equal(luhnValid(digits('79927398713')), true);
  assert.equal(luhnValid(digits('79927398710')), false);
  assert.equal(myNumberValid(digits('123456789018')), true);
  for (let last = 0; last < 10; last++) {
    if (last !== 8) assert.equal(myNumberValid(digits(`12345678901${last}`)), false);
  }
});

// A Japanese product code (JAN: EAN-13 with the GS1 Japan prefix 45 or 49)
// that also passes the Luhn check is no card when written as one run of 13
// digits, as product lists write it; every other number of a card's form
// still is. Each JAN here passes the Luhn check.
describe('Japanese product codes are not cards', () => {
  const card = (value) => [['CREDIT_CARD', value]];
  const fullWidth = (digits) => digits.replace(/[0-9]/g, (d) => String.fromCharCode(d.charCodeAt(0) + 0xfee0));
  const ROWS = [
    ['JAN 4901234567894', []],
    ['4549414000085', []],
    ['item 4560000000074 ok', []],
    ['jan=4987035000037;', []],
    ['{"jan":"4902370000047"}', []],
    // Full-width digits and hidden characters read the same.
    [`ＪＡＮ：${fullWidth('4901777000063')}`, []],
    [fullWidth('4580\u200b000000072'), []],
    // Under a barcode: no card's groups.
    ['4 901234 567894', []],
    ['4901234 567894', []],
    // The same digits in a card's groups are written as a card.
    ['4901 2345 67894', card('4901 2345 67894')],
    ['4549-4140-00085', card('4549-4140-00085')],
    [fullWidth('4560\u300000000\u30000074'), card(fullWidth('4560\u300000000\u30000074'))],
    // 13 digits of a card's form that are no JAN: another prefix (40 is an
    // EAN-13 prefix of its own), a wrong EAN-13 check digit.
    ['4000000000006', card('4000000000006')],
    ['4222222222222', card('4222222222222')],
    ['4901234567803', card('4901234567803')],
    [`card ${fullWidth('4580000000015')}`, card(fullWidth('4580000000015'))],
    // 14 to 19 digits that start as a JAN does.
    ['45494140000854', card('45494140000854')],
    ['454941400008518', card('454941400008518')],
    ['4901234567894123', card('4901234567894123')],
    ['49012345678941230', card('49012345678941230')],
    ['490123456789412342', card('490123456789412342')],
    ['4549414000085123455', card('4549414000085123455')],
  ];
  for (const [text, findings] of ROWS) {
    test(`${JSON.stringify(text)}: ${findings.length === 0 ? 'nothing' : 'a card'}`, () => {
      assert.ok(luhnValid([...text.normalize('NFKC').replace(/[^0-9]/g, '')].map(Number)));
      assert.deepEqual(found(text), findings);
    });
  }
  test('a product list is masked around its codes, by value and as written', () => {
    const list = '{"items":[{"jan":4901234567894},{"jan":"4549414000085"},{"jan":4560000000074.0}],"card":"4111111111111111"}';
    const masked = '{"items":[{"jan":4901234567894},{"jan":"4549414000085"},{"jan":4560000000074.0}],"card":"[CREDIT_CARD]"}';
    assert.deepEqual(judgeText(list).counts, { CREDIT_CARD: 1 });
    assert.equal(judgeText(list, { mask: true }).text, masked);
    assert.equal(judgeText('codes 4901234567894, 4549414000085.0 and %34%39%30%31%32%33%34%35%36%37%38%39%34').found, 0);
  });
});

test('overlapping findings go to the kind with priority, once', () => {
  // Digits inside an address are not a second finding.
  assert.deepEqual(found('+819012345678@example.com'), [['EMAIL', '+819012345678@example.com']]);
  // A card number is not also a phone number or an individual number.
  assert.deepEqual(found('4111 1111 1111 1111'), [['CREDIT_CARD', '4111 1111 1111 1111']]);
  assert.deepEqual(
    found('a@b.io, 10.1.2.3, 090-1234-5678 and 123-45-6789'),
    [
      ['EMAIL', 'a@b.io'],
      ['IP_ADDRESS', '10.1.2.3'],
      ['PHONE_NUMBER', '090-1234-5678'],
      ['US_SSN', '123-45-6789'],
    ],
  );
});

test('masking replaces each finding by a placeholder naming its kind and counts per kind', () => {
  const { text, counts } = maskText('x@y.com and z@w.org called 090-1234-5678 from 10.0.0.1');
  assert.equal(text, '[EMAIL] and [EMAIL] called [PHONE_NUMBER] from [IP_ADDRESS]');
  assert.deepEqual(counts, { EMAIL: 2, PHONE_NUMBER: 1, IP_ADDRESS: 1 });
});

// How long judging 1 MiB of an adversarial text may take: far above the
// linear cost however busy the machine, far below the quadratic one (hours).
const LINEAR_BOUND_MS = 600_000;

describe('linear time on adversarial text', () => {
  // Each text is 1 MiB built to make a backtracking pattern or a scanner that
  // restarts at every position do quadratic work (about 5e11 steps at this
  // size, hours); a linear scan takes milliseconds. The bound is far above the
  // linear cost (well under a second, a minute on a machine busy many times
  // over) and far below the quadratic one.
  const MiB = 1 << 20;
  const fill = (unit) => unit.repeat(Math.ceil(MiB / unit.length)).slice(0, MiB);
  const cases = {
    'local-part characters before many at signs': fill('a'.repeat(63) + '@'),
    'domain characters after at signs': fill('@' + 'a.'.repeat(40)),
    'one long local part then an at sign': 'a'.repeat(MiB - 12) + '@example.com',
    'digits with single separators': fill('1 '),
    'hyphenated digit pairs': fill('12-'),
    'dotted digits': fill('1.'),
    'plus signs before digits': fill('+1 '),
    'open parentheses': fill('(1'),
    'hex and colons': fill('a:'),
    'double colons': fill('1::'),
    'all digits': fill('7'),
    'zeros with single separators': fill('0 '),
    'full-width digits and hyphens': fill('１－'),
    'full-width at signs before domain letters': fill('a＠' + 'あ.'.repeat(40)),
    'letters of other scripts after at signs': fill('@' + 'ü'.repeat(300)),
    'digits with dots and slashes': fill('4111./'),
    'mobile-like digit runs': fill('0901234567 '),
    'format characters between digits': fill('4\u200b'),
    'format characters between letters of other scripts': fill('あ\u00ad'),
    'full-width dots before full-width at signs': fill('a．' + '＠'),
    'hyphens in top-level labels': fill('a@b.c-d'),
    'underscores and hyphens between letters and digits': fill('a_1-'),
    'long vowel marks between digits': fill('1ー'),
    'long vowel marks before runs of hidden characters': fill('1ー' + '\u200b'.repeat(15)),
    'runs of separators between digits': fill('1 - '),
    'typographic spaces and dashes between digits': fill('4\u2003\u2014'),
    'controls between digits': fill('4\u0001'),
    'characters that fold to several': fill('\u2474\ufdfa'),
    'digits that fold, between hidden characters': fill('\u{1d7d2}\u{e0100}'),
  };
  for (const [name, text] of Object.entries(cases)) {
    test(name, () => {
      const started = process.hrtime.bigint();
      maskText(text);
      maskName(text);
      scanJson({ [text.slice(0, 1000)]: [text] });
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(ms < LINEAR_BOUND_MS, `${name}: ${ms.toFixed(0)} ms`);
    });
  }
});

describe('JSON values at any depth', () => {
  test('every string is scanned, object keys included, and every number by its text; other values are kept', () => {
    const input = {
      user: { email: 'a@example.com', phones: ['090-1234-5678', 42, null, true] },
      'b@example.com': { note: 'no personal data' },
      n: 4111111111111111, // a card number written as a JSON number
      negative: -4111111111111111,
      fraction: 4111111111111111.5,
      plain: [1700000000123, 3.14, 0],
    };
    const { value, counts } = scanJson(input, { mask: true });
    assert.deepEqual(value, {
      user: { email: '[EMAIL]', phones: ['[PHONE_NUMBER]', 42, null, true] },
      '[EMAIL]': { note: 'no personal data' },
      n: '[CREDIT_CARD]',
      negative: '-[CREDIT_CARD]',
      fraction: 4111111111111111.5, // "4111111111111111.5": a number with decimals is no card
      plain: [1700000000123, 3.14, 0],
    });
    assert.deepEqual(counts, { EMAIL: 2, PHONE_NUMBER: 1, CREDIT_CARD: 2 });
    // The input is left as it was.
    assert.equal(input.user.email, 'a@example.com');
    assert.equal(input.n, 4111111111111111);
  });

  test('numbers are scanned by the digits written, also beyond what a double holds', () => {
    // 19-digit card numbers: as doubles they would read 4111111111111111000 and
    // 6011000990139424000, neither of which passes the Luhn check.
    const text = '{"a":4111111111111111110,"b":[6011000990139424009],"c":1.0,"d":123456789018,"e":12345678901234567890}';
    const parsed = parseJsonKeepingNumbers(text);
    assert.ok(parsed.a instanceof JsonNumber);
    assert.equal(parsed.a.text, '4111111111111111110');
    assert.equal(JSON.stringify(parsed), JSON.stringify(JSON.parse(text)), 'written as the plain parse would');
    const masked = scanJson(parsed, { mask: true });
    assert.deepEqual(JSON.parse(JSON.stringify(masked.value)), {
      a: '[CREDIT_CARD]',
      b: ['[CREDIT_CARD]'],
      c: 1,
      d: '[JP_MY_NUMBER]',
      e: 12345678901234567000,
    });
    assert.deepEqual(masked.counts, { CREDIT_CARD: 2, JP_MY_NUMBER: 1 });
    assert.deepEqual(applyPiiPolicy(parsed, 'block').detections, { CREDIT_CARD: 2, JP_MY_NUMBER: 1 });
    assert.equal(applyPiiPolicy(parsed, 'block').blocked, true);
    // The plain parse loses the digits the detectors need.
    assert.deepEqual(scanJson(JSON.parse(text)).counts, { JP_MY_NUMBER: 1 });
  });

  test('keys masked to the same placeholder stay apart', () => {
    const { value } = scanJson({ 'a@x.io': 1, 'b@x.io': 2, '[EMAIL]#2': 3 }, { mask: true });
    assert.deepEqual(value, { '[EMAIL]': 1, '[EMAIL]#3': 2, '[EMAIL]#2': 3 });
  });

  test('keys masked alike are named as before: the masked text, then the first free "#2", "#3", ...', () => {
    // The names as the first free number from "#2" on, tried for each key.
    const named = (object) => {
      const out = {};
      for (const key of Object.keys(object)) {
        const masked = maskText(key).text;
        let name = masked;
        if (masked !== key) {
          for (let n = 2; Object.hasOwn(out, name) || Object.hasOwn(object, name); n++) name = `${masked}#${n}`;
        }
        out[name] = object[key];
      }
      return Object.keys(out);
    };
    const many = (n, make) => Object.fromEntries(Array.from({ length: n }, (_, k) => [make(k), k]));
    const rows = [
      many(50, (k) => `user${k}@example.com`),
      { 'a@x.io': 1, '[EMAIL]#3': 2, 'b@x.io': 3, 'c@x.io': 4, '[EMAIL]': 5, 'd@x.io': 6 },
      { 'to a@x.io': 1, 'to b@x.io': 2, 'call 090-1234-5678': 3, 'to [EMAIL]#2': 4, 'call 03-1234-5678': 5, 'to c@x.io': 6 },
      { ...many(5, (k) => `u${k}@x.io`), '[EMAIL]#9': 0, ...many(8, (k) => `v${k}@x.io`), plain: 1, '[EMAIL]#12': 2 },
      { '[EMAIL]#2': 0, 'a@x.io': 1, '[EMAIL]': 2, 'b@x.io': 3, '[EMAIL]#4': 4, 'c@x.io': 5, '4111111111111111': 6, '5500 0000 0000 0004': 7 },
    ];
    for (const row of rows) {
      const { value, counts } = scanJson(row, { mask: true });
      assert.deepEqual(Object.keys(value), named(row), JSON.stringify(row).slice(0, 80));
      assert.deepEqual(Object.values(value), Object.values(row));
      assert.equal(Object.values(counts).reduce((a, b) => a + b, 0), Object.keys(row).filter((k) => maskText(k).found > 0).length);
    }
    // In nested objects each object names its own keys.
    const { value } = scanJson({ a: { 'x@y.io': 1, 'z@y.io': 2 }, b: [{ 'x@y.io': 3, 'z@y.io': 4 }] }, { mask: true });
    assert.deepEqual(value, { a: { '[EMAIL]': 1, '[EMAIL]#2': 2 }, b: [{ '[EMAIL]': 3, '[EMAIL]#2': 4 }] });
  });

  test('a key named __proto__ stays an ordinary member', () => {
    const input = JSON.parse('{"__proto__": {"x": "a@x.io"}}');
    const { value } = scanJson(input, { mask: true });
    assert.equal(Object.getPrototypeOf(value), Object.prototype);
    assert.equal(JSON.stringify(value), '{"__proto__":{"x":"[EMAIL]"}}');
  });

  test('nesting 100,000 deep does not exhaust the stack', () => {
    let deep = 'x@example.com';
    for (let k = 0; k < 100000; k++) deep = k % 2 ? [deep] : { k: deep };
    const { counts } = scanJson(deep, { mask: true });
    assert.deepEqual(counts, { EMAIL: 1 });
  });
});

describe('JSON texts of tool results', () => {
  test('a text holding a JSON object or array is judged by its values; any other text by its characters', () => {
    const rows = [
      // text, findings, masked text (null: not read as JSON)
      ['{"a":"\\u0040x", "b": [1.0, 12345678901234567891, "x@example.com"]}', { EMAIL: 1 }, '{"a":"\\u0040x", "b": [1.0, 12345678901234567891, "[EMAIL]"]}'],
      ['{"a": "x@example.com",\n "b": [1, 4111111111111111, "ok"]}', { EMAIL: 1, CREDIT_CARD: 1 }, '{"a": "[EMAIL]",\n "b": [1, "[CREDIT_CARD]", "ok"]}'],
      [' [4.111111111111111e15, {"x@y.io": 1, "z@y.io": 2}]', { CREDIT_CARD: 1, EMAIL: 2 }, '["[CREDIT_CARD]",{"[EMAIL]":1,"[EMAIL]#2":2}]'],
      // A name masked in place where no two names of its object then read alike.
      ['{"x@y.io": 1,\n "to z@y.io": {"x@y.io": "caf\\u00e9"}}', { EMAIL: 3 }, '{"[EMAIL]": 1,\n "to [EMAIL]": {"[EMAIL]": "caf\\u00e9"}}'],
      ['{"plain": "nothing here", "n": 1.50}', {}, '{"plain": "nothing here", "n": 1.50}'],
      ['{"not": json} 4111111111111111', null, null],
      ['"\\u0034111111111111111"', null, null],
      ['mail x@example.com', null, null],
    ];
    for (const [text, counts, masked] of rows) {
      const judged = scanJsonText(text);
      if (counts === null) {
        assert.equal(judged, null, text);
        continue;
      }
      assert.deepEqual(judged.counts, counts, text);
      assert.equal(scanJsonText(text, { mask: true }).text, masked, text);
    }
  });

  test('a result: its JSON texts by their values, other texts and members as before; the report sums both', () => {
    const result = {
      content: [
        { type: 'text', text: '{"c":"\\u0034111111111111111"}' },
        { type: 'text', text: 'call 090-1234-5678' },
        { type: 'image', data: 'x', mimeType: 'image/png' },
      ],
      structuredContent: { m: 'x@example.com' },
    };
    const masked = applyResultPolicy(result, 'mask');
    assert.deepEqual(masked.detections, { EMAIL: 1, CREDIT_CARD: 1, PHONE_NUMBER: 1 });
    assert.deepEqual(masked.value, {
      content: [
        { type: 'text', text: '{"c":"[CREDIT_CARD]"}' },
        { type: 'text', text: 'call [PHONE_NUMBER]' },
        { type: 'image', data: 'x', mimeType: 'image/png' },
      ],
      structuredContent: { m: '[EMAIL]' },
    });
    assert.equal(result.content[0].text, '{"c":"\\u0034111111111111111"}', 'the result itself is left as it was');
    for (const policy of ['detect-only', 'block']) {
      const outcome = applyResultPolicy(result, policy);
      assert.equal(outcome.value, result);
      assert.deepEqual(outcome.detections, { EMAIL: 1, CREDIT_CARD: 1, PHONE_NUMBER: 1 });
      assert.equal(outcome.blocked, policy === 'block');
    }
    assert.deepEqual(applyResultPolicy(result, 'off'), { policy: 'off', value: result, detections: null, blocked: false });
  });

  // Generated JSON texts (random spacing, escapes and number forms, no name
  // written twice) are judged as the request side judges the parsed value, and
  // masked to what masking that value gives.
  test('generated JSON texts: the same findings and masking as the parsed value', () => {
    let seed = 51;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const pick = (list) => list[Math.floor(random() * list.length)];
    const STRINGS = ['4111111111111111', 'x@example.com', '4111 1111 1111 1111', 'mail x@example.com now', '090-1234-5678', 'fe80::1', '10.0.0.1', '123-45-6789', 'word', '12', 'a:b', '::', 'v1.2.3', '4111', '1111 1111 1111', '', 'taro。yamada﹫example。com', 'x\u200b4111111111111111'];
    const NUMBERS = ['0', '12', '-7', '4111111111111111', '4111111111111111.0', '4.111111111111111e15', '-4111111111111111', '6011000990139424009', '0.5', '1.50', '1e3', '1700000000123', '-0', '0.0000001'];
    const str = (s) => {
      let out = '"';
      for (const ch of s) {
        const code = ch.codePointAt(0);
        if (ch === '"' || ch === '\\' || code < 0x20 || (code < 0x10000 && random() < escapes)) out += `\\u${code.toString(16).padStart(4, '0')}`;
        else out += ch;
      }
      return `${out}"`;
    };
    const space = () => pick(['', '', ' ', '\n  ', '\t']);
    const gen = (depth) => {
      const r = random();
      if (depth > 3 || r < 0.35) return random() < 0.5 ? str(pick(STRINGS)) : pick(numbers);
      if (r < 0.45) return pick(['true', 'false', 'null']);
      const n = Math.floor(random() * 4);
      if (r < 0.7) return `[${space()}${Array.from({ length: n }, () => gen(depth + 1)).join(`,${space()}`)}${space()}]`;
      const keys = [...new Set(Array.from({ length: n }, () => (random() < 0.8 ? `k${Math.floor(random() * 50)}` : pick(STRINGS))))];
      return `{${space()}${keys.map((k) => `${str(k)}${space()}:${space()}${gen(depth + 1)}`).join(`,${space()}`)}${space()}}`;
    };
    // Texts with and without escapes, with and without numbers written otherwise than JavaScript writes them.
    let escapes = 0;
    let numbers = NUMBERS;
    for (let round = 0; round < 400; round++) {
      escapes = round % 2 ? 0.1 : 0;
      numbers = (round >> 1) % 2 ? NUMBERS : ['0', '12', '-7', '4111111111111111', '-4111111111111111', '0.5', '1700000000123', '5.25'];
      const text = random() < 0.5 ? `[${gen(1)}]` : `{"r":${gen(1)}}`;
      const value = parseJsonKeepingNumbers(text);
      const expected = scanJson(value, { mask: true });
      assert.deepEqual(scanJsonText(text).counts, expected.counts, text);
      const masked = scanJsonText(text, { mask: true });
      assert.deepEqual(masked.counts, expected.counts, text);
      assert.equal(JSON.stringify(parseJsonKeepingNumbers(masked.text)), JSON.stringify(expected.value), text);
      assert.deepEqual(scanJsonText(masked.text).counts, {}, masked.text);
    }
  });

  test('a JSON text nested 100,000 deep is judged and masked without exhausting the stack', () => {
    const depth = 100_000;
    const text = `${'['.repeat(depth)}"x@example.com"${']'.repeat(depth)}`;
    const judged = scanJsonText(text, { mask: true });
    assert.deepEqual(judged.counts, { EMAIL: 1 });
    assert.equal(judged.text, `${'['.repeat(depth)}"[EMAIL]"${']'.repeat(depth)}`);
  });
});

describe('policies', () => {
  const args = { to: 'alice@example.com', body: 'card 4111 1111 1111 1111', n: 1 };
  const clean = { to: 'team', body: 'hello' };
  const table = [
    // policy, value, expected value, detections, blocked
    ['off', args, args, null, false],
    ['detect-only', args, args, { EMAIL: 1, CREDIT_CARD: 1 }, false],
    ['mask', args, { to: '[EMAIL]', body: 'card [CREDIT_CARD]', n: 1 }, { EMAIL: 1, CREDIT_CARD: 1 }, false],
    ['block', args, args, { EMAIL: 1, CREDIT_CARD: 1 }, true],
    ['block', clean, clean, {}, false],
    ['mask', clean, clean, {}, false],
    ['MASK', args, args, null, false], // only the projection's lower-case names count
  ];
  for (const [policy, value, expected, detections, blocked] of table) {
    test(`${policy} on ${JSON.stringify(value).slice(0, 30)}`, () => {
      const out = applyPiiPolicy(value, policy);
      assert.equal(out.policy, normalizePolicy(policy));
      assert.deepEqual(out.value, expected);
      assert.deepEqual(out.detections, detections);
      assert.equal(out.blocked, blocked);
    });
  }

  test('a blocked call is an error result that names kinds, never the data', () => {
    const out = applyPiiPolicy(args, 'block');
    for (const direction of ['request', 'response']) {
      const result = piiBlockedResult(direction, out.detections);
      assert.equal(result.isError, true);
      const text = result.content[0].text;
      assert.match(text, /EMAIL ×1/);
      assert.match(text, /CREDIT_CARD ×1/);
      assert.doesNotMatch(text, /alice|4111/);
    }
  });

  test('audit fields carry the policies and the counts only', () => {
    const request = applyPiiPolicy(args, 'mask');
    const response = applyPiiPolicy({ content: [{ type: 'text', text: 'ok' }] }, 'detect-only');
    assert.deepEqual(piiAuditFields(request, response), {
      piiPolicy: 'mask',
      piiDetections: { EMAIL: 1, CREDIT_CARD: 1 },
      responsePiiPolicy: 'detect-only',
      responsePiiDetections: {},
    });
    assert.deepEqual(piiAuditFields(applyPiiPolicy(args, 'off'), undefined), { piiPolicy: 'off' });
    const text = JSON.stringify(piiAuditFields(request, response));
    assert.doesNotMatch(text, /alice|4111/);
  });
});

describe('the decoded view of a text', () => {
  const esc = (t) => [...t].map((ch) => `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`).join('');
  const card = '4111111111111111';
  // A value written into a JSON string `times` times over.
  const stringified = (text, times) => {
    let t = text;
    for (let k = 0; k < times; k++) t = JSON.stringify(t);
    return t;
  };

  test('each layer a reader recovers is judged, and masked in its own encoding', () => {
    const rows = [
      // text, findings, masked text
      [`${card}.0`, { CREDIT_CARD: 1 }, '[CREDIT_CARD]'],
      ['4.111111111111111e15', { CREDIT_CARD: 1 }, '[CREDIT_CARD]'],
      ['41111111111111110e-1', { CREDIT_CARD: 1 }, '[CREDIT_CARD]'],
      [`"${esc(card)}"`, { CREDIT_CARD: 1 }, '"[CREDIT_CARD]"'],
      [` \t"${esc('taro.yamada@example.com')}"\n`, { EMAIL: 1 }, ' \t"[EMAIL]"\n'],
      [`\ufeff{"c":"${esc(card)}"}`, { CREDIT_CARD: 1 }, '\ufeff{"c":"[CREDIT_CARD]"}'],
      [`\u3000\u2003\u0085\u180e{"c":${card}.0}`, { CREDIT_CARD: 1 }, '\u3000\u2003\u0085\u180e{"c":"[CREDIT_CARD]"}'],
      [JSON.stringify({ p: `{"c":${card}.0}` }), { CREDIT_CARD: 1 }, JSON.stringify({ p: '{"c":"[CREDIT_CARD]"}' })],
      [JSON.stringify({ p: `${card}.0`, q: '1.0' }), { CREDIT_CARD: 1 }, '{"p":"[CREDIT_CARD]","q":"1.0"}'],
      [JSON.stringify({ [`{"c":"${esc(card)}"}`]: 1 }), { CREDIT_CARD: 1 }, JSON.stringify({ '{"c":"[CREDIT_CARD]"}': 1 })],
      [`id,card\n1,${card}.0\n2,\n3,7.0`, { CREDIT_CARD: 1 }, 'id,card\n1,[CREDIT_CARD]\n2,\n3,7.0'],
      // Masked, only the escapes a value was decoded from are replaced.
      ['card%204111%201111%201111%201111', { CREDIT_CARD: 1 }, 'card%20[CREDIT_CARD]'],
      ['{"u":"mailto:taro%40example.com?x=%E3%81%82"}', { EMAIL: 1 }, '{"u":"mailto:[EMAIL]?x=%E3%81%82"}'],
      // As written, the address's local part would run back over the escapes
      // and the card; decoded, they are words, a card and an address.
      [
        encodeURI('https://shop.example/order?memo=card 4111111111111111 mail taro.yamada@example.com'),
        { CREDIT_CARD: 1, EMAIL: 1 },
        'https://shop.example/order?memo=card%20[CREDIT_CARD]%20mail%20[EMAIL]',
      ],
      [`failed: MCP error -32000: {"c":${card}.0} (retry)`, { CREDIT_CARD: 1 }, 'failed: MCP error -32000: {"c":"[CREDIT_CARD]"} (retry)'],
      [`rows [{"c":"${esc(card)}"}] and {"m":"a\\u0040b.example"}`, { CREDIT_CARD: 1, EMAIL: 1 }, 'rows [{"c":"[CREDIT_CARD]"}] and {"m":"[EMAIL]"}'],
      [stringified(`{"c":"${esc(card)}"}`, VIEW_LAYERS - 1), { CREDIT_CARD: 1 }, stringified('{"c":"[CREDIT_CARD]"}', VIEW_LAYERS - 1)],
      // Near misses: versions, dates, model names, build numbers, a number
      // that fails the check digit, a plain percentage, text in braces.
      ['gpt-4.1 v1.2.3 claude-3.5-sonnet 2024-01-15 12:30 release.2024.01 1.0 3.50 100%', {}, null],
      ['build 1234567890123456.0, ratio 1.5e10, {not json} [1, 2.0] %zz %FF', {}, null],
      [JSON.stringify({ v: '1.0', s: '{"m":"2.50"}', u: 'a%20b', n: '[1,2]' }), {}, null],
    ];
    for (const [text, counts, masked] of rows) {
      assert.deepEqual(judgeText(text).counts, counts, text);
      assert.equal(judgeText(text, { mask: true }).text, masked ?? text, text);
    }
  });

  test(`layers are decoded ${VIEW_LAYERS} deep; below that a text is judged as written`, () => {
    const inner = `{"c":"${esc(card)}"}`;
    assert.deepEqual(judgeText(stringified(inner, VIEW_LAYERS - 1)).counts, { CREDIT_CARD: 1 });
    assert.deepEqual(judgeText(stringified(inner, VIEW_LAYERS)).counts, {});
    // A plainly written card is found at any depth.
    assert.deepEqual(judgeText(stringified(`{"c":"${card}"}`, 10)).counts, { CREDIT_CARD: 1 });
  });

  test("a call's arguments: a string holding another layer is judged decoded", () => {
    const args = { q: `{"c":${card}.0}`, u: 'card%204111%201111%201111%201111', v: '1.0', w: '{"m":"2.50"}' };
    assert.deepEqual(applyPiiPolicy(args, 'detect-only').detections, { CREDIT_CARD: 2 });
    assert.deepEqual(applyPiiPolicy(args, 'mask').value, { q: '{"c":"[CREDIT_CARD]"}', u: 'card%20[CREDIT_CARD]', v: '1.0', w: '{"m":"2.50"}' });
  });

  test('percent escapes are read leniently: what decodes is read, the rest as written, under each policy', () => {
    const rows = [
      // text, findings, masked text (null: unchanged)
      [`card ${percentEncoded(card)}%FF`, { CREDIT_CARD: 1 }, 'card [CREDIT_CARD]%FF'],
      [`card ${percentEncoded('4111 1111 1111 1111')}%E0%A4`, { CREDIT_CARD: 1 }, 'card [CREDIT_CARD]%E0%A4'],
      [`${percentEncoded('4111 1111 1111 1111')}%FF${percentEncoded(' taro@example.com')}`, { CREDIT_CARD: 1, EMAIL: 1 }, '[CREDIT_CARD]%FF%20[EMAIL]'],
      [`to=${percentEncoded('taro.yamada@example.com')}`, { EMAIL: 1 }, 'to=[EMAIL]'],
      ['taro%40example.com%FF', { EMAIL: 1 }, '[EMAIL]%FF'],
      [`${'%E0%A4%A'.repeat(3)} taro%40example.com`, { EMAIL: 1 }, `${'%E0%A4%A'.repeat(3)} [EMAIL]`],
      ['card 4111 1111 1111 1111 %FF', { CREDIT_CARD: 1 }, 'card [CREDIT_CARD] %FF'],
      // Escapes that do not decode hide nothing: the text as written.
      ['%FF', {}, null],
      ['%E0%A4%A'.repeat(3), {}, null],
      [`${percentEncoded('4111')}%FF${percentEncoded('1111 1111 1111')}`, {}, null],
      [`mail ${percentEncoded('taro@')}%C0%AF${percentEncoded('example.com')}`, {}, null],
      ['https://example.com/search?q=%E6%9D%B1%E4%BA%AC%20%E9%A7%85&page=2', {}, null],
      ['https://example.com/a%20b%FFc?x=%E0%A4%A&y=100%25', {}, null],
    ];
    for (const [text, counts, masked] of rows) {
      const any = Object.keys(counts).length > 0;
      const mask = applyPiiPolicy({ q: text }, 'mask');
      assert.deepEqual([mask.value, mask.detections], [{ q: masked ?? text }, counts], `mask: ${text}`);
      const block = applyPiiPolicy({ q: text }, 'block');
      assert.deepEqual([block.blocked, block.detections], [any, counts], `block: ${text}`);
      const watch = applyPiiPolicy({ q: text }, 'detect-only');
      assert.deepEqual([watch.value, watch.detections], [{ q: text }, counts], `detect-only: ${text}`);
    }
  });

  test('names are read decoded', () => {
    assert.equal(maskedNameView('card%204111%201111%201111%201111'), 'card [CREDIT_CARD]');
    assert.equal(maskedNameView('lookup%5Fby%5Fid'), 'lookup%5Fby%5Fid');
    assert.equal(maskedNameView('tel_090-1234-5678'), 'tel_[PHONE_NUMBER]');
  });

  test('embedded resources: text and UTF-8 blobs judged, a masked blob written in Base64 again', () => {
    const blob = (t) => Buffer.from(t).toString('base64');
    const result = {
      content: [
        { type: 'resource', resource: { uri: 'data:///a', mimeType: 'application/json', text: `{"c":"${esc(card)}"}` } },
        { type: 'resource', resource: { uri: 'data:///b', mimeType: 'application/json', blob: blob(`{"c":${card}.0}`) } },
        { type: 'resource', resource: { uri: 'data:///c', mimeType: 'image/png', blob: Buffer.from([0xff, 0xd8, 0x41]).toString('base64') } },
      ],
    };
    const masked = applyResultPolicy(result, 'mask');
    assert.deepEqual(masked.detections, { CREDIT_CARD: 2 });
    assert.equal(masked.value.content[0].resource.text, '{"c":"[CREDIT_CARD]"}');
    assert.equal(Buffer.from(masked.value.content[1].resource.blob, 'base64').toString(), '{"c":"[CREDIT_CARD]"}');
    assert.equal(masked.value.content[2].resource.blob, result.content[2].resource.blob);
    assert.equal(applyResultPolicy(result, 'block').blocked, true);
    assert.deepEqual(applyResultPolicy(result, 'detect-only').value, result);
  });

  // JSON as Python's json.dumps writes it by default: every character past
  // ASCII escaped.
  const wideCard = '４１１１\u3000１１１１\u3000１１１１\u3000１１１１';
  const wideMail = 'ｔａｒｏ．ｙａｍａｄａ＠ｅｘａｍｐｌｅ．ｃｏｍ';
  const [cardRecord, mailRecord, plainRecord, dumpedCard, dumpedMail] = pythonDumps([
    { 氏名: '山田太郎', カード番号: wideCard },
    { 氏名: '山田太郎', メール: wideMail },
    { 氏名: '山田太郎', メモ: '特になし' },
    wideCard,
    wideMail,
  ]);
  const [cardMessage, mailMessage, plainMessage, savedMail] = pythonDumps([
    { message: `保存しました: ${cardRecord}` },
    { message: `保存しました: ${mailRecord}` },
    { message: `行 [0, 10) の登録に失敗しました: ${plainRecord}` },
    `saved: ${mailRecord}`,
  ]);

  test('JSON after words, inside brackets that are not JSON, and after brackets that never close', () => {
    const rows = [
      // text, findings, masked text (null: unchanged)
      [`saved: ${cardRecord}`, { CREDIT_CARD: 1 }, `saved: ${cardRecord.replace(dumpedCard, '"[CREDIT_CARD]"')}`],
      [cardMessage, { CREDIT_CARD: 1 }, null],
      [mailMessage, { EMAIL: 1 }, null],
      [`行 [0, 10) の登録に失敗しました: ${cardRecord}`, { CREDIT_CARD: 1 }, `行 [0, 10) の登録に失敗しました: ${cardRecord.replace(dumpedCard, '"[CREDIT_CARD]"')}`],
      [`行 [0, 10) の登録に失敗しました: ${mailRecord}`, { EMAIL: 1 }, `行 [0, 10) の登録に失敗しました: ${mailRecord.replace(dumpedMail, '"[EMAIL]"')}`],
      [`[worker-1 ${cardRecord}]`, { CREDIT_CARD: 1 }, `[worker-1 ${cardRecord.replace(dumpedCard, '"[CREDIT_CARD]"')}]`],
      [`:-[ ${mailRecord}`, { EMAIL: 1 }, `:-[ ${mailRecord.replace(dumpedMail, '"[EMAIL]"')}`],
      [`{"oops" ${cardRecord}`, { CREDIT_CARD: 1 }, `{"oops" ${cardRecord.replace(dumpedCard, '"[CREDIT_CARD]"')}`],
      // Percent escapes: read as written and decoded.
      ['card 4111111111111111%41', { CREDIT_CARD: 1 }, 'card [CREDIT_CARD]%41'],
      ['4111111111111111%41 for taro.yamada%40example.com', { CREDIT_CARD: 1, EMAIL: 1 }, '[CREDIT_CARD]%41 for [EMAIL]'],
      // A JSON string with escapes after words, as json.dumps writes a text.
      [`登録できない値: ${dumpedCard}`, { CREDIT_CARD: 1 }, '登録できない値: "[CREDIT_CARD]"'],
      [`saved: ${savedMail} (retry)`, { EMAIL: 1 }, null],
      ['He said "hi", "\\t" and "a\\"b" then left', {}, null],
      // A run that does not decode stays as written, and what touches it is read there.
      ['100%85.12.34.56 and %99.168.1.1', { IP_ADDRESS: 2 }, '100%[IP_ADDRESS] and %[IP_ADDRESS]'],
      // A number of sixteen digits with a fraction is read by its value whatever else the text holds.
      ['x=4111111111111111.2', { CREDIT_CARD: 1 }, 'x=[CREDIT_CARD]'],
      ['x=4111111111111111.2 a%20b', { CREDIT_CARD: 1 }, 'x=[CREDIT_CARD] a%20b'],
      // Nothing to find: unchanged, whatever the brackets.
      [`saved: ${plainRecord}`, {}, null],
      [plainMessage, {}, null],
      ['[[[ {"a": [1, 2.0, "x"]} ]] ) [0, 10) {"b":"%41"}', {}, null],
    ];
    for (const [text, counts, masked] of rows) {
      assert.deepEqual(judgeText(text).counts, counts, text);
      const out = judgeText(text, { mask: true }).text;
      if (masked !== null) assert.equal(out, masked, text);
      else if (Object.keys(counts).length === 0) assert.equal(out, text, text);
      else assert.deepEqual(judgeText(out).counts, {}, out);
    }
  });

  test("a call's arguments and structured results: every string judged, JSON after words too", () => {
    const args = { note: `saved: ${cardRecord}`, list: [`行 [0, 10) の登録に失敗しました: ${mailRecord}`], plain: `saved: ${plainRecord}` };
    assert.deepEqual(applyPiiPolicy(args, 'detect-only').detections, { EMAIL: 1, CREDIT_CARD: 1 });
    const masked = /** @type {any} */ (applyPiiPolicy(args, 'mask').value);
    assert.deepEqual(judgeText(JSON.stringify(masked)).counts, {});
    assert.equal(masked.plain, args.plain);
    const result = { content: [{ type: 'text', text: 'ok' }], structuredContent: { message: `saved: ${cardRecord}` }, _meta: { trace: `saved: ${mailRecord}` } };
    assert.deepEqual(applyResultPolicy(result, 'detect-only').detections, { EMAIL: 1, CREDIT_CARD: 1 });
  });

  test('the JSON written in a text: each whole object or array, the outermost, and strings with escapes among words', () => {
    const spans = (text) => {
      const s = jsonSpans(text);
      const out = [];
      for (let k = 0; k < s.length; k += 2) out.push(text.slice(s[k], s[k + 1]));
      return out;
    };
    const rows = [
      ['{"a":[1,{"b":null}]} and [true, -0.5e+3]', ['{"a":[1,{"b":null}]}', '[true, -0.5e+3]']],
      ['[0, 10) {"a":1}', ['{"a":1}']],
      ['[worker-1 {"a":1} [2]]', ['{"a":1}', '[2]']],
      ['[1, [2, {"c":3}, x], [4]', ['{"c":3}', '[4]']],
      ['{"a" {"b":true}}', ['{"b":true}']],
      ['["no end {"a":"b"}', []],
      ['[" {"a":"\\q"} {"c":1}', ['{"c":1}']],
      ['[01] [1,] {"a":1,} [-] [1.] [.5] {"a":tru} ["\\u12"] ["\\t\\u00e9"]', ['["\\t\\u00e9"]']],
      ['{} [] {[}]', ['{}', '[]']],
      ['a "b\\u0034" "plain" {"c":1} "x\\q" "\\t', ['"b\\u0034"', '{"c":1}']],
      ['5" screen {"c":"\\u0034"}', ['{"c":"\\u0034"}']],
    ];
    for (const [text, expected] of rows) assert.deepEqual(spans(text), expected, text);
    // Whatever the text, each span is JSON, and the spans are in order and apart.
    const alphabet = '{}[]",:01-.e tnulraf\\x';
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let r = 0; r < 20000; r++) {
      let text = '';
      for (let k = Math.floor(random() * 24); k > 0; k--) text += alphabet[Math.floor(random() * alphabet.length)];
      const s = jsonSpans(text);
      for (let k = 0; k < s.length; k += 2) {
        assert.doesNotThrow(() => JSON.parse(text.slice(s[k], s[k + 1])), text);
        if (k > 0) assert.ok(s[k] >= s[k - 1], text);
      }
    }
  });

  test('a kept text is masked until a reading of it finds nothing', () => {
    // Each percent layer written over the last: masked, a text is its decoded
    // view, which brings the next layer within reach.
    const enc = (layers, ch) => `%${'25'.repeat(layers - 1)}${ch.charCodeAt(0).toString(16).padStart(2, '0')}`;
    let deep = '';
    for (let j = 1; j <= 16; j++) deep += `${enc(j, '\n')} taro${enc(j, '@')}example.com `;
    deep += `${enc(17, '4')}111111111111111`;
    const rows = [
      deep,
      `x%20taro@example.com %2525252534111111111111111`,
      '123-45-6789 192.168.1.1',
      '4111 1111 1111 1111taro@example.com',
      `saved: ${cardRecord} and ${mailRecord}`,
    ];
    for (const text of rows) {
      const kept = maskedUntilClean(text);
      assert.equal(judgeText(kept).found, 0, `${JSON.stringify(text.slice(0, 40))} -> ${JSON.stringify(kept.slice(0, 200))}`);
    }
    assert.equal(maskedUntilClean('nothing here 1.0 %41'), 'nothing here 1.0 %41');
    // What the caller changes before each reading is in every round's text.
    assert.equal(maskedUntilClean('a%0Ab taro%40example.com', { prepare: (t) => t.replaceAll('\n', ' ') }), 'a b [EMAIL]');
    // Names too: a tool's or a client's name, read as names are.
    const name = 'lookup%20taro%40example.com%20%2525252534111111111111111';
    assert.equal(judgeText(maskedNameView(name), { names: true }).found, 0, maskedNameView(name));
  });

  test('once masked, a kept text holds no escape: what the readings did not reach is left out', () => {
    const layered = (layers) => `%${'25'.repeat(layers - 1)}40`;
    // An address percent-encoded once, twice, ... 12 times over.
    const chain = Array.from({ length: 12 }, (_, k) => `taro.yamada${layered(k + 1)}example.com`).join(', ');
    const grows = { prepare: (t) => t.replaceAll('k', '[REDACTED]') };
    const rows = [
      // text, options, what is kept
      [chain, {}, `${Array(8).fill('[EMAIL]').join(', ')}, taro.yamada…example.com, taro.yamada…40example.com, taro.yamada…2540example.com, taro.yamada…252540example.com`],
      ['taro.yamada@example.com visited /a%20b?q=%E6%9D%B1', {}, '[EMAIL] visited /a…b?q=…'],
      ['see taro%40example.com \\u00e9t\\u00e9 \\x41', {}, 'see [EMAIL] …t… …'],
      ['lookup%20taro%40example.com%FF', { names: true }, 'lookup [EMAIL]…'],
      // Nothing found: kept as written.
      ['visited /a%20b?q=%E6%9D%B1 \\u0034', {}, 'visited /a%20b?q=%E6%9D%B1 \\u0034'],
      // A text a caller's change makes more than twice as long is not read
      // again: it is kept without any character a value is read from.
      [`taro%40example.com build 12 ${'%6B'.repeat(40)}`, grows, `[EMAIL] build ## ${'[REDACTED]'.repeat(40)}`],
    ];
    for (const [text, options, kept] of rows) {
      const out = maskedUntilClean(text, options);
      assert.equal(out, kept, text.slice(0, 60));
      assert.equal(judgeText(out, options).found, 0, out);
    }
  });

  test('a mask never splits a character', () => {
    for (let cp = 0x1f101; cp <= 0x1f10a; cp++) {
      const ch = String.fromCodePoint(cp);
      for (const text of [`411111111111111${ch}`, `card 411111111111111${ch} ok`, `{"c":"411111111111111${ch}"}`]) {
        const out = judgeText(text, { mask: true });
        if (out.found === 0) continue;
        assert.ok(out.text.isWellFormed(), `${JSON.stringify(text)} -> ${JSON.stringify(out.text)}`);
        assert.ok(!out.text.includes(ch), JSON.stringify(out.text));
      }
    }
    assert.equal(judgeText('411111111111111\u{1F102}', { mask: true }).text, '[CREDIT_CARD]');
    for (const f of findPii('x 411111111111111\u{1F102} y')) assert.ok(!/[\udc00-\udfff]/.test('x 411111111111111\u{1F102} y'[f.start]));
  });

  // As above: 1 MiB shaped for a reader that starts over at every position.
  const MiB = 1 << 20;
  const fill = (unit) => unit.repeat(Math.ceil(MiB / unit.length)).slice(0, MiB);
  const hostile = {
    'open brackets': fill('{['),
    'bracket pairs around a finding': `${fill('[]').slice(0, MiB - 40)} {"c":"${card}"}`,
    'one open brace before many arrays': `{${fill('[1]')}`,
    'quotes and backslashes': fill('"\\'),
    'percent escapes': fill('%41'),
    'percent escapes that are not UTF-8': fill('%FF'),
    'percent escapes that begin a character and end too soon': fill('%E0%A4%A'),
    'numbers written 1.0': fill(`${card}.0,`),
    'strings holding JSON': JSON.stringify(Array.from({ length: MiB / 24 }, () => '{"a":"1234567.0"}')),
    'digits before a fraction': `${'1'.repeat(MiB)}.0`,
    'brackets that never close': fill('[0, 10) '),
    'opening brackets after names': fill('{"a":'),
    'quotes after opening brackets': fill('["'),
    'escaped quotes that never close': fill('x"\\"'),
    'strings with escapes among words': fill('a "\\u0034" '),
    'escaped JSON after words in brackets': fill('[worker-1 saved: {"\\uff14":"\\uff11"} '),
    'strings holding words before JSON': JSON.stringify(Array.from({ length: MiB / 40 }, () => 'saved: {"\\uff14":1} [0, 1)')),
    'percent escapes glued to digits': fill('4111%41'),
  };
  for (const [name, text] of Object.entries(hostile)) {
    test(`linear: ${name}`, () => {
      const started = process.hrtime.bigint();
      judgeText(text);
      judgeText(text, { mask: true });
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      assert.ok(ms < LINEAR_BOUND_MS, `${name}: ${ms.toFixed(0)} ms`);
    });
  }
});

describe('form-encoded texts', () => {
  // As URLSearchParams writes them.
  const contact = new URLSearchParams({ name: '山田 太郎', card: '4111 1111 1111 1111', mail: 'taro.yamada@example.com', tel: '+81 90-1234-5678' }).toString();
  const search = new URLSearchParams({ q: 'C++ templates', page: '2' }).toString();

  test('a "+" in a form-encoded name or value reads as a space; masked, the rest stays as written', () => {
    const rows = [
      // text, findings, masked text (null: unchanged)
      ['card=4111+1111+1111+1111', { CREDIT_CARD: 1 }, 'card=[CREDIT_CARD]'],
      [contact, { CREDIT_CARD: 1, EMAIL: 1, PHONE_NUMBER: 1 }, 'name=%E5%B1%B1%E7%94%B0+%E5%A4%AA%E9%83%8E&card=[CREDIT_CARD]&mail=[EMAIL]&tel=[PHONE_NUMBER]'],
      [`https://shop.example/pay?${contact}#top`, { CREDIT_CARD: 1, EMAIL: 1, PHONE_NUMBER: 1 }, 'https://shop.example/pay?name=%E5%B1%B1%E7%94%B0+%E5%A4%AA%E9%83%8E&card=[CREDIT_CARD]&mail=[EMAIL]&tel=[PHONE_NUMBER]#top'],
      ['GET /pay?note=card+4111+1111+1111+1111+exp+12%2F30&page=2 200', { CREDIT_CARD: 1 }, 'GET /pay?note=card+[CREDIT_CARD]+exp+12%2F30&page=2 200'],
      [JSON.stringify({ q: 'card=4111+1111+1111+1111', r: search }), { CREDIT_CARD: 1 }, JSON.stringify({ q: 'card=[CREDIT_CARD]', r: search })],
      ['first+name=Taro&card+no=4111+1111+1111+1111', { CREDIT_CARD: 1 }, 'first+name=Taro&card+no=[CREDIT_CARD]'],
      // Read as written where that finds a value: once, as today.
      ['mail=a+b@example.com&page=2+3', { EMAIL: 1 }, 'mail=[EMAIL]&page=2+3'],
      ['tel=+81 90-1234-5678', { PHONE_NUMBER: 1 }, 'tel=[PHONE_NUMBER]'],
      ['n=4.111111111111111e+15&x=a+b', { CREDIT_CARD: 1 }, 'n=[CREDIT_CARD]&x=a+b'],
      // Masked, only the span a value was read from is replaced: the escapes
      // and "+" around it stay as written.
      ['q=4.111111111111111e%2015+%2B81+90-1234-5678', { PHONE_NUMBER: 1 }, 'q=4.111111111111111e%2015+[PHONE_NUMBER]'],
      ['q=a%26b%3Dc+4111+1111+1111+1111&next=%2Fx%3Fy%3D1', { CREDIT_CARD: 1 }, 'q=a%26b%3Dc+[CREDIT_CARD]&next=%2Fx%3Fy%3D1'],
      // Not form-encoded, or holding nothing: as today.
      ['a+b@example.com', { EMAIL: 1 }, '[EMAIL]'],
      ['+81 90-1234-5678', { PHONE_NUMBER: 1 }, '[PHONE_NUMBER]'],
      ['C++', {}, null],
      ['1+1=2', {}, null],
      ['4111+1111+1111+1111', {}, null],
      ['x = 4111+1111+1111+1111', {}, null],
      [search, {}, null],
      [`https://example.com/search?${search}`, {}, null],
      ['a=+&b=++&c=+1+', {}, null],
    ];
    for (const [text, counts, masked] of rows) {
      assert.deepEqual(judgeText(text).counts, counts, text);
      assert.equal(judgeText(text, { mask: true }).text, masked ?? text, text);
      assert.equal(judgeText(masked ?? text).found, 0, masked ?? text);
    }
  });

  test("a call's arguments and a tool's name", () => {
    assert.deepEqual(applyPiiPolicy({ query: contact }, 'detect-only').detections, { EMAIL: 1, CREDIT_CARD: 1, PHONE_NUMBER: 1 });
    assert.deepEqual(applyPiiPolicy({ query: 'card=4111+1111+1111+1111&exp=12%2F30' }, 'mask').value, { query: 'card=[CREDIT_CARD]&exp=12%2F30' });
    assert.equal(maskedNameView('find?card=4111+1111+1111+1111'), 'find?card=[CREDIT_CARD]');
  });
});

describe('blobs in their charsets', () => {
  // The blobs Python writes, by record and codec: CSV records, and a PNG image.
  const CODECS = ['cp932', 'shift_jis', 'euc_jp', 'utf-16', 'utf-16-le', 'utf-16-be', 'utf-8-sig', 'utf-8', 'gb18030'];
  const PAIRS = [
    ...CODECS.map((codec) => ['people', codec]),
    ['latin', 'latin-1'],
    ['none', 'cp932'],
    ['png', ''],
    ...['cp932', 'euc_jp'].map((codec) => ['two-forms', codec]),
    ['with-stray-bytes', ''],
  ];
  const BLOBS = new Map(pythonBlobs(PAIRS).map((blob, k) => [PAIRS[k].join(' '), blob]));
  const pythonBlob = (record, codec = '') => BLOBS.get(`${record} ${codec}`);
  // The charset a MIME type names.
  const charsetOf = (mimeType) => /charset="?([^";\s]+)/i.exec(mimeType ?? '')?.[1] ?? 'utf-8';
  const resultOf = (blob, mimeType) => ({ content: [{ type: 'resource', resource: { uri: 'file:///records.csv', mimeType, blob } }] });
  const people = { EMAIL: 2, CREDIT_CARD: 2, JP_MY_NUMBER: 2, PHONE_NUMBER: 2 };
  // What lenient UTF-8 reads of a CSV in another charset: its ASCII.
  const asciiPeople = { EMAIL: 1, CREDIT_CARD: 1, JP_MY_NUMBER: 1, PHONE_NUMBER: 1 };
  const bare = (text) => text.normalize('NFKC').replace(/[\s\-−]/g, '');
  const VALUES = ['4111111111111111', 'taro.yamada@example.com', PHONE, MY_NUMBER];

  test('a blob is read in the charset its byte-order mark says or its MIME type names; masked, written again in it', () => {
    const rows = [
      // record, Python's codec, MIME type, findings, charset the client reads it in (null: the one named)
      ['people', 'cp932', 'text/csv; charset=Windows-31J', people],
      ['people', 'shift_jis', 'text/csv; charset=Shift_JIS', people],
      ['people', 'cp932', 'text/csv; charset=cp932', people, 'shift_jis'],
      ['people', 'euc_jp', 'text/csv; charset="EUC-JP"', people],
      ['people', 'utf-16', 'text/csv', people, 'utf-16'],
      ['people', 'utf-16-le', 'text/csv; charset=utf-16le', people],
      ['people', 'utf-16-be', 'text/csv; charset=UTF-16BE', people],
      ['people', 'utf-8-sig', 'text/csv', people, 'utf-8'],
      ['people', 'utf-8', 'application/octet-stream', people, 'utf-8'],
      ['latin', 'latin-1', 'text/csv; charset=ISO-8859-1', asciiPeople],
    ];
    for (const [record, codec, mimeType, counts, readAs = null] of rows) {
      const blob = pythonBlob(record, codec);
      const sent = Buffer.from(blob, 'base64');
      const label = `${codec} as ${mimeType}`;
      const decoder = new TextDecoder(readAs ?? charsetOf(mimeType));
      const original = decoder.decode(sent);
      assert.deepEqual(applyResultPolicy(resultOf(blob, mimeType), 'detect-only').detections, counts, label);
      const masked = applyResultPolicy(resultOf(blob, mimeType), 'mask').value.content[0].resource;
      assert.equal(masked.mimeType, mimeType, label);
      const bytes = Buffer.from(masked.blob, 'base64');
      // Its byte-order mark and first words as they were; read again, it is
      // the text that was read, masked.
      assert.deepEqual(bytes.subarray(0, 4), sent.subarray(0, 4), label);
      const read = decoder.decode(bytes);
      assert.equal(read, judgeText(original, { mask: true }).text, label);
      assert.ok(!VALUES.some((v) => bare(read).includes(v)), `${label}: ${read}`);
    }
  });

  test('a blob that does not decode throughout is read leniently, the bytes that do not decode written back as they were; a binary blob is not read', () => {
    const blob = pythonBlob('people', 'cp932');
    for (const mimeType of ['text/csv; charset=utf-8', 'text/csv', undefined]) {
      assert.deepEqual(applyResultPolicy(resultOf(blob, mimeType), 'detect-only').detections, asciiPeople, String(mimeType));
      const masked = applyResultPolicy(resultOf(blob, mimeType), 'mask').value.content[0].resource;
      assert.equal(masked.mimeType, mimeType);
      // Read as UTF-8, no value is in it; read as what it is, its Japanese is there as written.
      const bytes = Buffer.from(masked.blob, 'base64');
      assert.ok(!VALUES.some((v) => bare(bytes.toString('utf8')).includes(v)), String(mimeType));
      const asWritten = new TextDecoder('shift_jis').decode(bytes);
      assert.match(asWritten, /^氏名,カード番号,メール,電話,個人番号\r\n山田太郎,\[CREDIT_CARD\],\[EMAIL\],\[PHONE_NUMBER\],\[JP_MY_NUMBER\]\r\n山田花子,４１１１/);
    }
    // UTF-16 with an odd last byte and a lone surrogate: both kept.
    const odd = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('card 4111111111111111 \ud800', 'utf16le'), Buffer.from([0x41])]);
    const masked = applyResultPolicy(resultOf(odd.toString('base64'), 'text/plain'), 'mask').value.content[0].resource;
    assert.deepEqual(Buffer.from(masked.blob, 'base64'), Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('card [CREDIT_CARD] \ud800', 'utf16le'), Buffer.from([0x41])]));
    // Binary: a type that is not text and bytes that are not UTF-8, or no type
    // and bytes mostly not text; and a CSV with nothing to find: as they are.
    const png = pythonBlob('png');
    for (const [blob, mimeType] of [[png, 'image/png'], [png, undefined], [png, 'application/octet-stream'], [pythonBlob('none', 'cp932'), 'text/csv; charset=Shift_JIS']]) {
      for (const policy of ['mask', 'detect-only', 'block']) {
        const outcome = applyResultPolicy(resultOf(blob, mimeType), policy);
        assert.deepEqual(outcome.detections, {});
        assert.deepEqual(outcome.value, resultOf(blob, mimeType));
      }
    }
  });

  test('masked, a blob is its bytes with only the values replaced: a character written in two byte forms keeps each', () => {
    const [json] = pythonDumps([{ c: '4111111111111111 café' }]);
    const rows = [
      // blob, MIME type, the value as written
      [pythonBlob('two-forms', 'cp932'), 'text/csv; charset=Shift_JIS', '4111 1111 1111 1111'],
      [pythonBlob('two-forms', 'cp932'), 'text/csv; charset=Windows-31J', '4111 1111 1111 1111'],
      [pythonBlob('two-forms', 'euc_jp'), 'text/csv; charset=EUC-JP', '4111 1111 1111 1111'],
      // A masked JSON string keeps its escapes: the charset writes it.
      [Buffer.from(json, 'ascii').toString('base64'), 'application/json; charset=Shift_JIS', '4111111111111111'],
    ];
    for (const [blob, mimeType, value] of rows) {
      const masked = applyResultPolicy(resultOf(blob, mimeType), 'mask').value.content[0].resource;
      assert.equal(masked.mimeType, mimeType);
      const sent = Buffer.from(blob, 'base64');
      const at = sent.indexOf(value);
      const expected = Buffer.concat([sent.subarray(0, at), Buffer.from('[CREDIT_CARD]'), sent.subarray(at + value.length)]);
      assert.deepEqual(Buffer.from(masked.blob, 'base64'), expected, mimeType);
    }
  });

  test('where the charset cannot write the masked text, or only TextDecoder reads it, the blob is written in UTF-8 and its MIME type says so', () => {
    const rows = [
      // A JSON text written anew (two names masked alike) holds what
      // Shift_JIS cannot write; the byte that did not decode stays as it was.
      [
        pythonBlob('with-stray-bytes', ''),
        'application/json; charset=Shift_JIS',
        Buffer.concat([Buffer.from('{"[CREDIT_CARD]":"café","[CREDIT_CARD]#2":"x"}\n'), Buffer.from([0xff]), Buffer.from(' end')]),
        'application/json; charset=utf-8',
      ],
      [pythonBlob('people', 'gb18030'), 'text/csv;charset=GB18030', null, 'text/csv;charset=utf-8'],
    ];
    for (const [blob, mimeType, expected, written] of rows) {
      const masked = applyResultPolicy(resultOf(blob, mimeType), 'mask').value.content[0].resource;
      assert.equal(masked.mimeType, written);
      const bytes = Buffer.from(masked.blob, 'base64');
      const read = bytes.toString('utf8');
      if (expected === null) assert.equal(read, judgeText(new TextDecoder('gb18030').decode(Buffer.from(blob, 'base64')), { mask: true }).text);
      else assert.deepEqual(bytes, expected);
      assert.ok(!VALUES.some((v) => bare(read).includes(v)), read);
    }
  });
});

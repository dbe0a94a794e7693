// Hostile texts for the sidecar's linear-time checks (sidecar/test/linear.test.mjs)
// and its benchmark (bench/sidecar_hostile.mjs): long runs of digits, zeros,
// separators and at signs, many findings, many names written twice or masked
// alike, many brackets that open no JSON, containers nested deep or left
// open, many strings, JSON that fails further on (members written NaN,
// records cut short, words after the values in brackets), backslashes and
// escapes of every shape, many form pairs, YAML's folded lines, indents and
// quotes; and hostile blobs; and hostile values of a connection's environment.

// A card after a run that fills the rest of a text.
const CARD_AFTER = ' card 4111 1111 1111 1111';
// `unit` repeated to `size` characters.
const run = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
// `unit` repeated whole, to at most `size` characters.
const whole = (unit, size) => unit.repeat(Math.max(0, Math.floor(size / unit.length)));
// A JSON array or object of members `member(k)` up to `size` characters.
function members(open, close, size, member) {
  const parts = [];
  for (let k = 0, length = 2; length < size; k++) {
    parts.push(member(k));
    length += parts[k].length + 1;
  }
  return open + parts.join(',') + close;
}

// A line feed and an at sign percent-encoded once, twice, ... 16 times over,
// then a digit 17 times: each reading that masks a layer brings the next ones
// within reach.
const layered = (layers, ch) => `%${'25'.repeat(layers - 1)}${ch.charCodeAt(0).toString(16).padStart(2, '0')}`;
let deep = '';
for (let j = 1; j <= 16; j++) deep += `${layered(j, '\n')} taro${layered(j, '@')}example.com `;
deep += `${layered(17, '4')}111111111111111 `;

// Hostile texts: name -> size -> text.
export const HOSTILE = {
  'zeros after the point, then a digit': (n) => `{"a":1.${'0'.repeat(n)}1}`,
  'zeros after the point': (n) => `{"a":1.${'0'.repeat(n)}}`,
  'a long integer': (n) => `{"a":${'1'.repeat(n)}}`,
  'a digit run': (n) => '4'.repeat(n),
  'digits parted by spaces': (n) => run('4 ', n),
  'digits parted by dashes': (n) => run('4-', n),
  'a separator run between digit groups': (n) => `4111${run(' -', n)}1111`,
  'digits parted by dots': (n) => run('1.', n),
  'an at sign run': (n) => '@'.repeat(n),
  'letters and at signs': (n) => run('a@', n),
  'dotted words before an at sign': (n) => `${run('a.', n)}@example.com`,
  'ideographic stops between letters': (n) => run('a\u3002', n),
  'full-width digits': (n) => run('\uff14', n),
  'many addresses': (n) => run('taro@example.com ', n),
  'many card numbers': (n) => run('4111111111111111 ', n),
  'many phone numbers': (n) => run('090-1234-5678 ', n),
  'many cards written 1.0': (n) => members('[', ']', n, () => '4111111111111111.0'),
  'one name written many times': (n) => members('{', '}', n, () => '"a":1'),
  'names that mask alike': (n) => members('{', '}', n, (k) => `"u${k}@example.com":1`),
  'brackets that never close': (n) => run('[0, 10) ', n),
  'opening brackets': (n) => run('[{', n),
  'quotes after opening brackets': (n) => run('["', n),
  'quotes and backslashes': (n) => run('"\\', n),
  'escaped quotes that never close': (n) => run('x"\\"', n),
  'strings with escapes among words': (n) => run('a "\\u0034" ', n),
  'escaped JSON after words in brackets': (n) => run('[worker-1 saved: {"\\uff14":"\\uff11 a\\uff20b.jp"} ', n),
  'percent escapes glued to digits': (n) => run('4111%41', n),
  'a percent sign escaped again and again': (n) => `%${run('25', n)}`,
  'escapes of every kind': (n) => run('%2F+\\u0041\\"%E3%81%82', n),
  'backslashes, then an escape': (n) => `${'\\'.repeat(n)}x \\u0034`,
  'a backslash run before one escape': (n) => `${'\\'.repeat(n)}u0034`,
  'backslash runs before escapes': (n) => run('\\\\\\u3000', n),
  'backslash runs before no escape': (n) => run('\\\\\\x', n),
  'a byte escape run that spells UTF-8': (n) => run('\\xef\\xbc\\x94', n),
  'byte escape runs that do not': (n) => run('\\xe3\\x80\\xf0\\xff', n),
  'lead bytes before long backslash runs': (n) => run(`\\xf0\\xf0\\xf0${'\\'.repeat(60)}x41`, n),
  'escapes glued to digits': (n) => run('4111\\x20\\u00341111\\xa0', n),
  'lines folded with a backslash': (n) => run('4111\\\n  \\ ', n),
  'Python escapes in JSON strings': (n) => members('[', ']', n, () => '"4111\\\\xa01111"'),
  'percent escapes that begin a character and end too soon': (n) => run('%E0%A4%A', n),
  'percent layers ever deeper': (n) => run(deep, n),
  'plus signs': (n) => run('+', n),
  'form pairs with a plus for a value': (n) => run('a=+&', n),
  'equals and plus signs': (n) => run('=+', n),
  'digit groups parted by plus signs in a form value': (n) => `q=${run('4111+', n)}`,
  'names and values with plus signs': (n) => run('a+b=c+d&', n),
  'opening brackets, then a card': (n) => `${'['.repeat(Math.max(0, n - CARD_AFTER.length))}${CARD_AFTER}`,
  'opening braces, then a card': (n) => `${'{'.repeat(Math.max(0, n - CARD_AFTER.length))}${CARD_AFTER}`,
  'quotes after opening brackets, then a card': (n) => `${run('["', Math.max(0, n - CARD_AFTER.length))}${CARD_AFTER}`,
  'arrays nested deep around a card': (n) => {
    const depth = Math.max(0, Math.floor((n - 18) / 2));
    return `${'['.repeat(depth)}"4111111111111111"${']'.repeat(depth)}`;
  },
  'many strings with escapes': (n) => members('[', ']', n, () => '"\\u0034"'),
  'many strings with escapes, then a card': (n) => `${run('"\\u0034" ', Math.max(0, n - CARD_AFTER.length))}${CARD_AFTER}`,
  'failed containers holding strings': (n) => run('["\\uff14\\uff11" worker-1] ', n),
  'members written NaN': (n) => run('{"c":"\\uff14\\uff11","n":NaN} ', n),
  'records cut short': (n) => run('{"a":"\\u5c71","c":"\\uff14\\uff11","b":"\\u78\n', n),
  // Values found in decoded views, each mapped back to where it was written.
  'cards written 1.0 among escapes': (n) => run("{'c': 4111111111111111.0, 'n': 'a\\nb'} ", n),
  'cards among backslash escapes': (n) => run("'4111\\u00a01111\\u00a01111\\u00a01111\\n' ", n),
  'strings with escapes around cards': (n) => members('[', ']', n, () => '"\\u3042 4111111111111111 \\u3042"'),
  'percent-encoded cards in many strings': (n) => members('[', ']', n, () => '"card%204111%201111%201111%201111"'),
  'a YAML scalar folded over many lines': (n) => `k: ${run('4111 1111\n  ', n)}`,
  'YAML keys with folded values': (n) => run('- k: 4111\n    1111\n', n),
  'ever deeper indents': (n) => {
    const lines = [];
    for (let k = 1, length = 0; length < n; k++) {
      lines.push(`${' '.repeat(k)}k: 4111\n${' '.repeat(k + 2)}1111`);
      length += 2 * k + 15;
    }
    return lines.join('\n').slice(0, n);
  },
  'a single quote never closed': (n) => `k: '${run('4111\n  1111 - k: \'x\n  ', n)}`,
  'quoted YAML scalars closed with words after them': (n) => run("k: '4111\n  1111' x\n", n),
  'doubled quotes and escaped underscores': (n) => run("k: 'a''b\n  ''c'\nl: \"4111\\_1111\\\n  \\_\"\n", n),
  'empty lines in a quoted YAML scalar': (n) => `k: '${run('4111\n\n \n  ', n)}'`,
  'Markdown escaped underscores': (n) => run('| order\\_2820\\_1734\\_7964\\_0152 |\n', n),
  // Double-quoted scalars wherever they stand: in flow collections, nested
  // deep, over many lines, cut by a log's line, and quotes that open none.
  'double-quoted scalars with escaped underscores in flow collections': (n) => run('{k: ["4111\\_1111\\_1111\\_1111", "a\\_b"]} ', n),
  'a long run of escaped underscores in a double-quoted scalar': (n) => `["${whole('\\_', n - 4)}"]`,
  'arrays nested deep around a double-quoted scalar': (n) => {
    const depth = Math.max(0, Math.floor((n - 27) / 2));
    return `${'['.repeat(depth)}"4111\\_1111\\_1111\\_1111"${']'.repeat(depth)}`;
  },
  'opening brackets before quotes and escaped underscores': (n) => run('[["\\_', n),
  'quotes that open no YAML scalar': (n) => run('a "b\\_c" d ', n),
  'quotes parted by spaces': (n) => run('" ', n),
  'a double-quoted scalar never closed, over many lines': (n) => `{k: "${run('4111\\_1111\n  ', n)}`,
  'escaped line breaks and empty lines in a double-quoted scalar': (n) => `{k: "${whole('4111\\_1111\\_\\\n  1111\\_1111 a\\_b \\\n\n  ', n - 7)}"}`,
  'a line of a double-quoted scalar cut at its start': (n) => `${whole('4111\\_1111\\_1111\\_1111 ', n - 2)}"}`,
  'a line of a double-quoted scalar cut at its end': (n) => `[upstream py] k: "${whole('4111\\_1111\\_1111\\_1111 ', n - 19)}\\`,
};

// `unit` (bytes) repeated to `size` bytes after `head`, in Base64.
const bytesRun = (head, unit, size) => Buffer.concat([Buffer.from(head), Buffer.from(run(Buffer.from(unit).toString('latin1'), size), 'latin1')]).toString('base64');

// Hostile blobs of embedded resources: name -> size -> { mimeType, blob }:
// bytes that do not decode in many places, many characters of two or three
// bytes, byte-order marks before lone surrogates, each charset read its way,
// UTF-8 under a type that names UTF-16 (read both ways).
export const HOSTILE_BLOBS = {
  'Shift_JIS lead bytes without trail bytes': (n) => ({ mimeType: 'text/plain; charset=Shift_JIS', blob: bytesRun([], [0x81, 0x20], n) }),
  'Shift_JIS full-width digits': (n) => ({ mimeType: 'text/csv; charset=Shift_JIS', blob: bytesRun([], [0x82, 0x53, 0x82, 0x53, 0x81, 0x40], n) }),
  'EUC-JP three-byte sequences cut short': (n) => ({ mimeType: 'text/plain; charset=EUC-JP', blob: bytesRun([], [0x8f, 0xa1], n) }),
  'EUC-JP full-width digits': (n) => ({ mimeType: 'text/csv; charset=EUC-JP', blob: bytesRun([], [0xa3, 0xb4, 0x20], n) }),
  'UTF-8 bytes that do not decode between digits': (n) => ({ mimeType: 'text/csv', blob: bytesRun([], [0x34, 0xff], n) }),
  'UTF-16 lone surrogates after a byte-order mark': (n) => ({ mimeType: 'text/plain', blob: bytesRun([0xff, 0xfe], [0x00, 0xd8, 0x34, 0x00], n) }),
  'UTF-16BE card numbers': (n) => ({ mimeType: 'text/csv; charset=utf-16be', blob: bytesRun([], Buffer.from('4111111111111111 ', 'utf16le').swap16(), n) }),
  'UTF-8 card numbers and addresses named UTF-16': (n) => ({ mimeType: 'text/csv; charset=utf-16', blob: bytesRun([], Buffer.from('4111111111111111 a@b.jp '), n) }),
  'a single-byte charset': (n) => ({ mimeType: 'text/plain; charset=iso-8859-1', blob: bytesRun([], [0x34, 0xe9], n) }),
  'a charset only a decoder reads': (n) => ({ mimeType: 'text/plain; charset=GB18030', blob: bytesRun([], Buffer.from('4111111111111111 '), n) }),
  'Shift_JIS cards beside a character written two ways': (n) => ({
    mimeType: 'text/csv; charset=Shift_JIS',
    blob: bytesRun([], [0x81, 0xe0, ...Buffer.from(' 4111111111111111 '), 0x87, 0x90], n),
  }),
  'binary bytes without a type': (n) => ({ mimeType: undefined, blob: bytesRun([], [0x00, 0x89, 0x41], n) }),
};

// `unit` followed by a number counting up from 0 and a space, repeated to
// `size` characters: "pwd={0 pwd={1 pwd={2 …", each pair's value its own.
function numbered(unit, size) {
  const parts = [];
  for (let k = 0, length = 0; length < size; k++) {
    parts.push(`${unit}${k} `);
    length += parts[k].length;
  }
  return parts.join('').slice(0, size);
}

/**
 * A run of `size` letters and digits, the same for the same size (each drawn
 * by a linear congruential generator): what a long key or token looks like.
 * @param {number} size
 * @returns {string}
 */
export function lettersAndDigits(size) {
  const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const bytes = Buffer.alloc(size);
  for (let i = 0, x = 1; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = letters.charCodeAt((x >>> 16) % letters.length);
  }
  return bytes.toString('latin1');
}

// "A" percent-encoded, then encoded again six times over.
const PERCENT_LAYERS = `%${'25'.repeat(6)}41`;

// Hostile values of a connection's environment (name -> size -> value): pairs
// whose values open a quote or a brace that closes far later or never, pairs
// and flags of every form a value's credentials are read in, runs of the
// characters the readings look for, JSON nested deep or left open, a value
// of numbered pairs, each with a credential of its own, and percent escapes
// layered deep.
export const HOSTILE_VALUES = {
  'braces opened after each pair': (n) => run('&k={', n),
  'quotes opened after each pair': (n) => run('k="a ', n),
  'keys without values': (n) => run('a=', n),
  'base64 padding': (n) => run('dXNlcjpwdw== ', n),
  'one long key': (n) => `${run('a', n - 4)}=x;`,
  'letters without a break': (n) => run('a', n),
  'token headers': (n) => run('eyJ', n),
  'schemes without hosts': (n) => run('x://', n),
  'flags naming a credential': (n) => run('--password ', n),
  'credential pairs parted by spaces': (n) => run('password=x ', n),
  'private key lines': (n) => `-----BEGIN PRIVATE KEY-----\n${run('MIIEvQIBADANBgkqhkiG9w0BAQEF\n', n)}`,
  'JSON arrays nested deep': (n) => `${'['.repeat(n / 2 - 1)}"x"${']'.repeat(n / 2 - 1)}`,
  'credential members': (n) => members('{', '}', n, () => '"password":"hunter22"'),
  'numbered pairs opening braces never closed': (n) => numbered('pwd={', n),
  'numbered pairs opening braces, one closed at the end': (n) => `${numbered('pwd={', n - 1)}}`,
  "a private key's header, then its words again and again": (n) => `-----BEGIN ${run('PRIVATE KEY ', n - 11)}`,
  'a run of letters and digits': lettersAndDigits,
  'pairs opening quotes never closed': (n) => run('Password="x;', n),
  'pairs opening braces never closed': (n) => run('Password={x;', n),
  'credential flags with their values': (n) => run('--password=x ', n),
  'password flags glued to their values': (n) => run('-px ', n),
  'password flags glued to each other': (n) => run('-p', n),
  '.netrc lines': (n) => run('machine h login u password p ', n),
  'comma lists of pairs': (n) => run('k=v,', n),
  'authorization pairs with encoded schemes': (n) => run('Authorization=Basic%20', n),
  'JSON credential members never closed': (n) => run('"password":"', n),
  'user names without hosts': (n) => run('user:', n),
  'JSON arrays opened and never closed': (n) => '['.repeat(n),
  'equals signs': (n) => '='.repeat(n),
  'percent escapes': (n) => run('%41', n),
  'backslashes': (n) => '\\'.repeat(n),
  'numbered credential pairs': (n) => numbered('password=pw', n),
  // Percent escapes encoded again and again ("%25252525252541": each layer
  // decoded turns the first "%25" into "%"), so that the value, each
  // credential it holds and each of their decodings reads otherwise in each
  // layer, and the readings of a long one are as long as it.
  'percent layers under credential keys': (n) => run(`password=${PERCENT_LAYERS}&`, n),
  'percent layers under setting keys': (n) => run(`level=${PERCENT_LAYERS}&`, n),
  'one percent escape layered as deep as the value': (n) => `%${whole('25', n - 3)}41`,
  'percent layers parted by & in one quoted credential': (n) => `password="${run(`${PERCENT_LAYERS}&`, n - 11)}"`,
};

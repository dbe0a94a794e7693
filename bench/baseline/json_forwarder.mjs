// The floor of any gateway that reads and rewrites each message: a bare
// forwarder between an MCP client and a STDIO upstream that reads every line
// with JSON.parse and writes it with JSON.stringify, both ways, and does
// nothing else. Lines are read and written as the sidecar does (the same line
// reader; ASCII as Latin-1).
//
//   node bench/baseline/json_forwarder.mjs <upstream script>

import { spawn } from 'node:child_process';
import { isAscii } from 'node:buffer';

import { LineReader } from '../../sidecar/lib/stdio-transport.mjs';

const upstream = spawn(process.execPath, [process.argv[2]], { stdio: ['pipe', 'pipe', 'inherit'] });

function relay(input, output) {
  const reader = new LineReader(1 << 30);
  input.on('data', (chunk) => {
    for (const item of reader.push(chunk)) {
      const text = JSON.stringify(JSON.parse(isAscii(item.line) ? item.line.toString('latin1') : item.line.toString('utf8')));
      output.write(text, /[^\x00-\x7f]/.test(text) ? 'utf8' : 'latin1');
      output.write('\n');
    }
  });
}

relay(process.stdin, upstream.stdin);
relay(upstream.stdout, process.stdout);
process.stdin.once('end', () => upstream.stdin.end());
upstream.once('exit', (code) => process.exit(code ?? 1));

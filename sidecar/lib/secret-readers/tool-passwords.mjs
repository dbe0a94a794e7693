// @ts-check
// The password options of common client tools: for each tool, the options
// whose next word (`next`) or glued rest (`glued`) is a password, how the
// password is cut out of that value, and where the tool's options are read.
//
// A tool's options are read from its command's word (its folder, ".exe" and
// case taken off: /usr/bin/sqlcmd, SQLCMD.EXE) to the next command or the
// end of the shell's command (";", "&&", "|" ...); with `sub`, only once
// that word follows (docker's "-p" is a password after "login" alone: "docker
// run -p 8080:80" publishes a port); with `wraps`, only up to its first word
// that is no option (sshpass's options end where the command it runs starts:
// "sshpass -p pw ssh -p 2222 host"). `positional` is the place of a password
// written as the tool's n-th word, none of those before it an option
// ("isql dsn user pw").
//
// How a value is cut (CUT):
//  - whole: the value is the password;
//  - colon, comma, percent: the password follows the first ":" (user:pw),
//    "," (lftp's user,pw) or "%" (Samba's user%pw); a value without it holds
//    none (the tool asks for the password);
//  - pass: OpenSSL's "pass:pw"; its other sources (env:, file:, fd:, stdin)
//    hold none.

/** @typedef {'whole' | 'colon' | 'comma' | 'percent' | 'pass'} Cut */
/**
 * @typedef {{
 *   commands: string[],
 *   sub?: string,
 *   next?: Record<string, Cut>,
 *   glued?: Record<string, Cut>,
 *   positional?: number,
 *   wraps?: boolean,
 * }} Tool
 */

/** @type {Record<Cut, (value: string) => string>} */
export const CUT = {
  whole: (value) => value,
  colon: (value) => after(value, ':'),
  comma: (value) => after(value, ','),
  percent: (value) => after(value, '%'),
  pass: (value) => (value.startsWith('pass:') ? value.slice(5) : ''),
};

/**
 * @param {string} value
 * @param {string} mark
 * @returns {string} what follows the first `mark`, or '' without one
 */
function after(value, mark) {
  const at = value.indexOf(mark);
  return at < 0 ? '' : value.slice(at + 1);
}

const MONGO = ['mongosh', 'mongo', 'mongodump', 'mongorestore', 'mongoexport', 'mongoimport', 'mongostat', 'mongotop', 'mongofiles'];
const LDAP = ['ldapsearch', 'ldapadd', 'ldapmodify', 'ldapdelete', 'ldapwhoami', 'ldapmodrdn', 'ldapcompare', 'ldapexop', 'ldapurl'];
const REGISTRIES = ['docker', 'podman', 'buildah', 'nerdctl', 'skopeo', 'helm', 'oc', 'finch', 'crane', 'oras', 'regctl', 'cosign', 'notation'];
const SAMBA = ['smbclient', 'rpcclient', 'smbcacls', 'smbget', 'smbtree', 'smbcquotas', 'net'];
const SNMP = ['snmpwalk', 'snmpbulkwalk', 'snmpget', 'snmpgetnext', 'snmpbulkget', 'snmpset', 'snmptable', 'snmptrap', 'snmpinform', 'snmpdelta', 'snmpstatus', 'snmpdf'];
const FREERDP = ['xfreerdp', 'wlfreerdp', 'sdl-freerdp', 'xfreerdp3', 'wlfreerdp3', 'sdl-freerdp3'];

/** @type {Tool[]} */
export const TOOLS = [
  // Database shells.
  { commands: ['sqlcmd', 'bcp', 'osql', 'tsql', 'mssql-cli'], next: { '-P': 'whole' }, glued: { '-P': 'whole' } },
  { commands: MONGO, next: { '-p': 'whole' } },
  { commands: ['cqlsh', 'hdbsql', 'cypher-shell', 'ksql', 'cbq', 'couchbase-cli', 'cbimport', 'cbexport', 'cbbackupmgr', 'rabbitmqadmin'], next: { '-p': 'whole' } },
  { commands: ['influx'], next: { '-password': 'whole' } },
  { commands: ['vsql'], next: { '-w': 'whole' }, glued: { '-w': 'whole' } },
  { commands: ['isql', 'iusql'], next: { '-P': 'whole' }, glued: { '-P': 'whole' }, positional: 3 },
  { commands: ['mysqladmin'], next: { password: 'whole' } },
  { commands: ['db2'], next: { using: 'whole' } },
  { commands: ['rabbitmqctl'], sub: 'add_user', positional: 2 },
  { commands: ['rabbitmqctl'], sub: 'change_password', positional: 2 },
  { commands: ['redis-cli', 'keydb-cli', 'valkey-cli', 'redis-benchmark'], next: { '-a': 'whole' } },
  // Directories.
  { commands: LDAP, next: { '-w': 'whole' }, glued: { '-w': 'whole' } },
  { commands: ['ldappasswd'], next: { '-w': 'whole', '-a': 'whole', '-s': 'whole' }, glued: { '-w': 'whole' } },
  // Registries: "login -u user -p pw", and "--creds user:pw" wherever.
  { commands: REGISTRIES, sub: 'login', next: { '-p': 'whole' } },
  { commands: ['podman', 'buildah', 'skopeo'], next: { '--creds': 'colon', '--src-creds': 'colon', '--dest-creds': 'colon' } },
  // File transfer.
  { commands: ['lftp'], next: { '-u': 'comma' } },
  { commands: ['ncftp', 'ncftpput', 'ncftpget', 'ncftpls', 'ncftpbatch'], next: { '-p': 'whole' } },
  { commands: SAMBA, next: { '-U': 'percent', '--user': 'percent' }, glued: { '-U': 'percent', '--user=': 'percent' } },
  { commands: ['zip', 'unzip'], next: { '-P': 'whole' } },
  { commands: ['7z', '7za', '7zr', '7zz', 'rar', 'unrar'], glued: { '-p': 'whole' } },
  { commands: ['curl'], next: { '-U': 'colon', '--proxy-user': 'colon' } },
  // Remote shells and desktops.
  { commands: ['sshpass'], next: { '-p': 'whole' }, glued: { '-p': 'whole' }, wraps: true },
  { commands: ['rdesktop'], next: { '-p': 'whole' } },
  { commands: FREERDP, glued: { '/p:': 'whole', '/gp:': 'whole' } },
  { commands: ['plink', 'pscp', 'psftp', 'putty'], next: { '-pw': 'whole' } },
  { commands: ['psexec', 'psexec64', 'paexec'], next: { '-p': 'whole' } },
  { commands: ['ipmitool'], next: { '-P': 'whole' } },
  { commands: ['mosquitto_pub', 'mosquitto_sub', 'mosquitto_rr'], next: { '-P': 'whole' } },
  { commands: SNMP, next: { '-A': 'whole', '-X': 'whole' } },
  // Keys and certificates.
  { commands: ['openssl'], next: { '-passin': 'pass', '-passout': 'pass', '-pass': 'pass', '-password': 'pass', '-k': 'whole' } },
  { commands: ['keytool', 'jarsigner'], next: { '-storepass': 'whole', '-keypass': 'whole', '-srcstorepass': 'whole', '-deststorepass': 'whole', '-srckeypass': 'whole', '-destkeypass': 'whole' } },
  { commands: ['keytool'], next: { '-new': 'whole' } },
  { commands: ['ssh-keygen'], next: { '-N': 'whole', '-P': 'whole' } },
  // Clouds, packages and Windows.
  { commands: ['az'], sub: 'login', next: { '-p': 'whole' } },
  { commands: ['twine'], next: { '-p': 'whole' } },
  { commands: ['convertto-securestring'], next: { '-String': 'whole' }, positional: 1 },
  { commands: ['cmdkey'], glued: { '/pass:': 'whole' } },
  { commands: ['wmic'], glued: { '/password:': 'whole' } },
  { commands: ['schtasks'], next: { '/rp': 'whole', '/RP': 'whole', '/p': 'whole', '/P': 'whole' } },
];

// The commands whose "-p" glued to its value is a password (mysql -pSECRET),
// as is any "-p" glued to three or more characters, a letter among them,
// in a value that writes a user ("-uroot", "-u root", "--user").
export const GLUED_PASSWORD_TOOLS = new Set(['mysql', 'mysqldump', 'mysqladmin', 'mysqlimport', 'mysqlshow', 'mysqlsh', 'mariadb', 'mariadb-dump', 'mariadb-admin']);

// The longest name of a command read, ".exe" and all.
const COMMAND_LENGTH = 32;

/** Each command's tools. @type {Map<string, Tool[]>} */
export const TOOLS_OF_COMMAND = new Map();
for (const tool of TOOLS) {
  for (const command of tool.commands) TOOLS_OF_COMMAND.set(command, [...(TOOLS_OF_COMMAND.get(command) ?? []), tool]);
}

/**
 * The command a word names: without the brackets that open a subshell or an
 * expression before it ("(", "$("), its folder, its ".exe" (or ".cmd",
 * ".bat") and its case ("C:\Tools\SQLCMD.EXE": sqlcmd).
 * @param {string} word
 * @returns {string}
 */
export function commandName(word) {
  let start = 0;
  while (word[start] === '(' || (word[start] === '$' && word[start + 1] === '(')) start += word[start] === '(' ? 1 : 2;
  start = Math.max(start, word.lastIndexOf('/') + 1, word.lastIndexOf('\\') + 1);
  // (No command's name is longer.)
  if (word.length - start > COMMAND_LENGTH) return '';
  const name = word.slice(start).toLowerCase();
  return name.endsWith('.exe') || name.endsWith('.cmd') || name.endsWith('.bat') ? name.slice(0, -4) : name;
}

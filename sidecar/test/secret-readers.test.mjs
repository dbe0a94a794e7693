// The readers of the forms tools write credentials in, each on its own: for
// each value, exactly the credentials that reader holds (what it gives to
// hold or holdNamed), and values of that form that hold none.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readCommandWords } from '../lib/secret-readers/command-words.mjs';
import { readGoMysqlDsn } from '../lib/secret-readers/go-mysql-dsn.mjs';
import { readNpmrc } from '../lib/secret-readers/npmrc.mjs';
import { readOracleConnect } from '../lib/secret-readers/oracle-connect.mjs';
import { readPgpass, readsAsPgpass } from '../lib/secret-readers/pgpass.mjs';
import { readPropertyLogins } from '../lib/secret-readers/property-logins.mjs';
import { READERS } from '../lib/secret-readers/index.mjs';
import { readWebhookUrls } from '../lib/secret-readers/webhook-urls.mjs';
import { HOSTILE_VALUES } from './hostile-texts.mjs';

const base64 = (text) => Buffer.from(text).toString('base64');

/**
 * The texts a reader holds of a value, sorted, each once.
 * @param {(value: string, hold: (text: string) => void, holdNamed: (text: string) => void) => void} read
 * @param {string} value
 */
function heldBy(read, value) {
  const held = new Set();
  read(value, (text) => held.add(text), (text) => held.add(text));
  return [...held].sort();
}

/**
 * The rows of a table (value, then exactly the credentials held) a reader
 * reads otherwise.
 */
function wrongRows(read, rows) {
  const wrong = [];
  for (const [value, expected] of rows) {
    const found = heldBy(read, value);
    if (JSON.stringify(found) !== JSON.stringify([...expected].sort())) wrong.push({ value, expected, found });
  }
  return wrong;
}

const COMMAND_WORDS = [
  // A flag naming a credential, with two dashes or one (PowerShell, PuTTY),
  // its quoted value whole; curl's user:password; mysql's glued password.
  ['--host db --api-key hunter22 --port 8080', ['hunter22']],
  ['gpg --batch --passphrase "correct horse battery staple" -d secrets.gpg', ['correct horse battery staple']],
  ['New-Thing -Password PsPw44 -Token PsTok45 -Verbose', ['PsPw44', 'PsTok45']],
  ['Publish-Module -Name Tools -NuGetApiKey NuGetKey43', ['NuGetKey43']],
  ["--password '$literal1'", ['$literal1']],
  ['-s -u alice:wonder1and -H Accept:json', ['wonder1and']],
  ['-uroot -pS3cretPw', ['S3cretPw']],
  ['-u admin -password FlagPw1', ['FlagPw1']],
  ['mysql -uroot -passw0rd', ['assw0rd']],
  ['mysql -h db -p"pa ss word" app', ['pa ss word']],
  // An apostrophe inside a word quotes nothing.
  ["it's the --api-key hunter23 that isn't kept", ['hunter23']],
  ["-Password 'it''s' -Token O'Brien9", ['its', "O'Brien9"]],
  // A .netrc line's password, quoted or not.
  ['machine nexus.example.com login deploy password NetrcPw77', ['NetrcPw77']],
  ['machine h login u password "two words"', ['two words']],
  // Database shells.
  ['sqlcmd -S db -U sa -P SqlPw12 -Q "select 1"', ['SqlPw12']],
  ['/opt/mssql-tools/bin/sqlcmd -S db -Usa -PSqlPw13', ['SqlPw13']],
  ['bcp dbo.t out t.dat -S db -U sa -P BcpPw34 -c', ['BcpPw34']],
  ['mongosh "mongodb://db:27017/app" -u app -p MongoPw5', ['MongoPw5']],
  ['mongodump --host db -u app -p DumpPw6 --authenticationDatabase admin', ['DumpPw6']],
  ['cqlsh db 9042 -u cassandra -p CassPw7', ['CassPw7']],
  ['influx -username admin -password InfluxPw8 -host db', ['InfluxPw8']],
  ['vsql -h db -U dbadmin -w VerticaPw9', ['VerticaPw9']],
  ['hdbsql -n db:30015 -u SYSTEM -p HanaPw10 "select 1 from dummy"', ['HanaPw10']],
  ['isql -U sa -P SybPw11 -S ase', ['SybPw11']],
  ['isql mydsn appuser OdbcPw12 -v', ['OdbcPw12']],
  ['mysqladmin -u root password NewRootPw1', ['NewRootPw1']],
  ["redis-cli -a 'Redis pw 9' ping", ['Redis pw 9']],
  ['rabbitmqctl add_user deploy RabbitPw2', ['RabbitPw2']],
  // Directories.
  ['ldapsearch -x -D "cn=admin,dc=example,dc=org" -w LdapPw13 -b dc=example,dc=org', ['LdapPw13']],
  ['ldapwhoami -x -D cn=admin -wLdapPw14', ['LdapPw14']],
  ['ldappasswd -x -D cn=admin -w AdminPw15 -a OldPw16 -s NewPw17 uid=bob', ['AdminPw15', 'NewPw17', 'OldPw16']],
  // Registries.
  ['docker login -u deploy -p RegistryPw18 registry.example.com', ['RegistryPw18']],
  ['podman login registry.example.com -u deploy -p PodmanPw19', ['PodmanPw19']],
  ['helm registry login registry.example.com -u deploy -p HelmPw20', ['HelmPw20']],
  ['oc login https://api.cluster:6443 -u dev -p OcPw21', ['OcPw21']],
  ['skopeo copy --src-creds deploy:SkopeoPw22 docker://a/b docker://c/d', ['SkopeoPw22']],
  ['buildah push --creds deploy:BuildahPw23 img', ['BuildahPw23']],
  // File transfer.
  ['lftp -u deploy,LftpPw24 sftp://files.example.com', ['LftpPw24']],
  ['ncftpput -u deploy -p NcftpPw25 files.example.com /in f.txt', ['NcftpPw25']],
  ["smbclient //fs/share -U 'CORP\\deploy%SmbPw26' -c ls", ['SmbPw26']],
  ['smbclient //fs/share --user=deploy%SmbPw27', ['SmbPw27']],
  ['zip -P ZipPw28 out.zip f.txt', ['ZipPw28']],
  ['unzip -P ZipPw29 out.zip', ['ZipPw29']],
  ['7z x -pSevenPw30 archive.7z', ['SevenPw30']],
  // Remote shells and desktops: sshpass's options end at the command it runs.
  ['sshpass -p hunter2x ssh deploy@host', ['hunter2x']],
  ['sshpass -p hunter2x ssh -p 2222 deploy@host', ['hunter2x']],
  ['sshpass -phunter2y scp -P 2222 f host:', ['hunter2y']],
  ['rdesktop -u admin -p RdpPw31 host', ['RdpPw31']],
  ['xfreerdp /v:host /u:admin /p:FreeRdpPw32 /cert:ignore', ['FreeRdpPw32']],
  ['plink -ssh admin@host -pw PlinkPw46', ['PlinkPw46']],
  // Keys and certificates.
  ['openssl pkcs12 -export -in c.crt -inkey c.key -out c.p12 -passout pass:P12Pw33', ['P12Pw33']],
  ['openssl rsa -in k.pem -passin pass:KeyPw34 -out plain.pem', ['KeyPw34']],
  ['openssl enc -aes-256-cbc -pass pass:EncPw35 -in a -out b', ['EncPw35']],
  ['openssl enc -d -aes-256-cbc -k EncPw36 -in b', ['EncPw36']],
  ['keytool -importkeystore -srckeystore a.p12 -srcstorepass SrcPw37 -destkeystore b.jks -deststorepass DestPw38', ['DestPw38', 'SrcPw37']],
  ['jarsigner -keystore ks.jks -storepass StorePw39 -keypass KeyPw40 app.jar signer', ['KeyPw40', 'StorePw39']],
  ['ssh-keygen -p -f id_ed25519 -P OldPhrase1 -N NewPhrase2', ['NewPhrase2', 'OldPhrase1']],
  // Clouds and Windows.
  ['az login --service-principal -u http://app -p AzSpPw41 --tenant t1', ['AzSpPw41']],
  ['ConvertTo-SecureString "PsPw42" -AsPlainText -Force', ['PsPw42']],
  ["New-Object PSCredential('admin', (ConvertTo-SecureString 'PsPw47' -AsPlainText -Force))", ['PsPw47']],
  ['C:\\Tools\\PsExec.exe \\\\host -u admin -p PsExecPw48 cmd', ['PsExecPw48']],
  // Each command's options are its own: a shell's ";" and "&&" end them.
  ['docker login -u d -p RegPw49 r.example.com && docker run -p 8080:80 nginx', ['RegPw49']],
  // A run that looks like a credential, wherever it stands.
  ['deploy --to prod ghp_Yn06r52Xco0ZWrC0swMt1cxWrdjWd1Mx5MSI', ['ghp_Yn06r52Xco0ZWrC0swMt1cxWrdjWd1Mx5MSI']],
  // None: options that are no password, sources of a password, a user
  // without one, values standing for others, files, switches.
  ['docker run -p 8080:80 nginx', []],
  ['psql -h db -p 5432 -U app', []],
  ['ssh -p 2222 deploy@host', []],
  ['sshpass -f pw.txt ssh -p 2222 host', []],
  ['openssl rsa -in k.pem -passin env:KEY_PASS', []],
  ['openssl rsa -in k.pem -passin file:/run/pass.txt', []],
  ['lftp -u deploy sftp://files.example.com', []],
  ['smbclient //fs/share -U deploy', []],
  ['curl -u alice https://api.example.com', []],
  ['skopeo copy --creds deploy docker://a/b docker://c/d', []],
  ['rdesktop -p - host', []],
  ['zip -r out.zip dir', []],
  ['mysql -h db -p app', []],
  ['--password $DB_PASSWORD', []],
  ['--password "${DB_PASSWORD}" --token %API_TOKEN%', []],
  ['-Password <password>', []],
  ['--key client.pem --cert client.crt', []],
  ['openssl req -new -key server.key -out server.csr', []],
  ['docker login --password-stdin -u deploy registry.example.com', []],
  ['ansible-playbook --ask-become-pass site.yml', []],
  ['isql -v mydsn appuser', []],
];

test('command words: tools\' password options, credential flags, .netrc passwords, quoted values whole', () => {
  assert.deepEqual(wrongRows(readCommandWords, COMMAND_WORDS), []);
});

const NPMRC = [
  // A registry's token, as the whole value or a line of several.
  ['//npm.pkg.example.com/:_authToken=5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098', ['5f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098']],
  ['registry=https://npm.pkg.example.com/\n//npm.pkg.example.com/:_authToken=NpmTok1\nalways-auth=true', ['NpmTok1']],
  ['//r.example.com/:_authToken="NpmTok5"', ['NpmTok5']],
  ["echo '//r.example.com/:_authToken=NpmTok6' >> ~/.npmrc", ['NpmTok6']],
  // A Base64 password, and user:password, with the password they spell.
  [`//registry.example.com/:_password=${base64('NpmPass2')}\n//registry.example.com/:username=deploy`, [base64('NpmPass2'), 'NpmPass2']],
  [`_auth=${base64('deploy:NpmPass3')}`, [base64('deploy:NpmPass3'), 'NpmPass3']],
  [`//r.example.com/:_auth = "${base64('deploy:NpmPass4')}"`, [base64('deploy:NpmPass4'), 'NpmPass4']],
  // Written as it is when it is no Base64, or spells no text.
  ['//r.example.com/:_password=Plain-pw7', ['Plain-pw7']],
  ['_password=AAEC', ['AAEC']],
  // None: a value filled in from the environment, other keys, keys that
  // only end like these.
  ['//npm.pkg.example.com/:_authToken=${NPM_TOKEN}', []],
  ['//r.example.com/:username=deploy\n//r.example.com/:email=ops@example.com\nalways-auth=true', []],
  ['//r.example.com/:_authTokenFile=/run/secrets/npm', []],
  ['my_auth=xyz other_password=abc', []],
  ['certfile=/etc/npm/cert.pem\nkeyfile=/etc/npm/key.pem', []],
];

test('.npmrc lines: a registry\'s token, password and auth, and the password Base64 spells', () => {
  assert.deepEqual(wrongRows(readNpmrc, NPMRC), []);
});

const GO_MYSQL_DSN = [
  // Over TCP, a socket, the default address; parameters after "?".
  ['app:GoDsnPw9@tcp(db:3306)/app', ['GoDsnPw9']],
  ['app:GoDsnPw9@tcp(db:3306)/app?parseTime=true&loc=Local', ['GoDsnPw9']],
  ['app:Sock8@unix(/run/mysqld/mysqld.sock)/app', ['Sock8']],
  ['root:Local7@/appdb', ['Local7']],
  ['root:Bare6@tcp/appdb', ['Bare6']],
  ['app:Empty5@tcp(db:3306)/', ['Empty5']],
  // A password holding ":", "@" and "/": to the last "@" of the address.
  ['app:p@ss:w/rd5@tcp(db:3306)/app', ['p@ss:w/rd5']],
  // A word of a command line, quoted, or after a flag's "=".
  ['migrate -dsn "app:Quoted4@tcp(db:3306)/app?multiStatements=true" up', ['Quoted4']],
  ['--dsn=app:Flag3@tcp(db)/app', ['Flag3']],
  // None: a URL, no password, no network, an e-mail address, a host.
  ['mysql://app:UrlPw2@db/app', []],
  ['app:@tcp(db)/app', []],
  ['app@tcp(db:3306)/app', []],
  ['db:3306/app', []],
  ['user@example.com:8080/path', []],
  ['app:HostPw1@db.example.com/app', []],
  ['app:pw@tcp(db:3306)/app/extra', []],
];

test('Go MySQL data source names: the password to the last "@" of the address', () => {
  assert.deepEqual(wrongRows(readGoMysqlDsn, GO_MYSQL_DSN), []);
});

const ORACLE_CONNECT = [
  // Easy Connect, host and service, host, port and SID, a descriptor.
  ['hr/Summer2024!@//db.internal:1521/XEPDB1', ['Summer2024!']],
  ['scott/Tiger9@db.corp:1521/ORCLPDB1', ['Tiger9']],
  ['scott/Tiger8@db.corp/ORCLPDB1', ['Tiger8']],
  ['hr/Desc7@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=XE)))', ['Desc7']],
  ['jdbc:oracle:thin:scott/Thin14@//db:1521/svc', ['Thin14']],
  ['jdbc:oracle:thin:scott/Thin15@db:1521:ORCL', ['Thin15']],
  // A word of a command line; an alias or the local database after a tool.
  ['sqlplus hr/Summer2024!@//db:1521/XE', ['Summer2024!']],
  ['sqlplus -s scott/Tiger10@orcl @report.sql', ['Tiger10']],
  ['sqlplus sys/Oracle11 as sysdba', ['Oracle11']],
  ['expdp userid=system/Exp12@orcl directory=d dumpfile=x.dmp', ['Exp12']],
  ['rman target sys/Rman13@prod', ['Rman13']],
  // A password quoted for Oracle, a password holding "@" and "/".
  ['sqlplus \'hr/"Pa ss16"@//db:1521/XE\'', ['Pa ss16']],
  ['hr/p@ss/17@//db:1521/XE', ['p@ss/17']],
  // None: an image's digest, a module's version, a package, a branch, a
  // file; an alias or no "@" without a tool.
  ['library/nginx@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef', []],
  ['go install golang.org/x/tools/gopls@latest', []],
  ['npx @scope/pkg@latest', []],
  ['git push origin/main@upstream', []],
  ['hr/hr', []],
  ['exp file=out/exp.dmp log=exp.log', []],
  ['sqlplus /nolog', []],
  ['sqlplus / as sysdba', []],
  ['jdbc:oracle:thin:@//db:1521/XE', []],
];

test('Oracle connect strings: the password between the user\'s "/" and the last "@"', () => {
  assert.deepEqual(wrongRows(readOracleConnect, ORACLE_CONNECT), []);
});

const PROPERTY_LOGINS = [
  // login:password, login:password@domain; one item or a "," list.
  ['-Dmail.users=ops@localhost:482913', ['482913']],
  ['-Dgreenmail.users=foo:pwd1@bar.com,baz:pwd2@bar.com', ['pwd1', 'pwd2']],
  ['java -Dgreenmail.setup.test.all -Dgreenmail.users=alice:Gm1pw@example.org -jar greenmail.jar', ['Gm1pw']],
  ['--app.test-accounts=admin:AdminPw2,viewer:ViewPw3', ['AdminPw2', 'ViewPw3']],
  ['greenmail.users=ops:Login4pw --mailLogins=dev:Users5pw', ['Login4pw', 'Users5pw']],
  ['-Dmail.users="ops@localhost:Pa ss6"', ['Pa ss6']],
  // None: one user, users without passwords, a file of them, a key that
  // only ends like one, a URL, an empty password.
  ['-Dmail.user=ops@localhost:482913', []],
  ['-Dallowed.users=alice,bob@example.com', []],
  ['-Dmail.users.file=/etc/mail/users.txt', []],
  ['-Dsuperusers=alice:Super7pw', []],
  ['-Dsync.accounts=https://idp.example.com:8443/accounts', []],
  ['-Dmail.users=ops@localhost:', []],
  // A plain key may map users to roles.
  ['USERS=alice:admin,bob:user', []],
];

test('login-listing properties: each item\'s password after its last ":", before its domain\'s "@"', () => {
  assert.deepEqual(wrongRows(readPropertyLogins, PROPERTY_LOGINS), []);
});

// Each value, the passwords held, and whether the value reads as a password
// file (no user:password pair then).
const PGPASS = [
  ['db.internal:5432:*:svc:PgPass9', ['PgPass9'], true],
  ['*:*:*:postgres:PgStar8', ['PgStar8'], true],
  ['/var/run/postgresql:5432:app:app:PgSock4', ['PgSock4'], true],
  ['10.0.0.5:5432:app:app:PgAddr3', ['PgAddr3'], true],
  ['\\:\\:1:5432:app:app:PgSix1', ['PgSix1'], true],
  // Several lines, a comment; a password to the next ":".
  ['# prod\ndb1:5432:app:svc:PgOne6\r\ndb2:6432:*:svc:PgTwo5\n', ['PgOne6', 'PgTwo5'], true],
  ['db:5432:app:app:PgMore2:ignored', ['PgMore2'], true],
  // Escapes: as written, and read.
  ['localhost:5432:app:app:Pg7\\:colon\\\\slash', ['Pg7\\:colon\\\\slash', 'Pg7:colon\\slash'], true],
  // A line among other lines: held, but the value is no password file.
  ['export PGPASSFILE=~/.pgpass\ndb:5432:app:app:PgMixed0', ['PgMixed0'], false],
  // None: no password, a port that is none, a MAC address, digits alone,
  // a time, a pair, blanks in a field.
  ['db.internal:5432:app:svc:', [], false],
  ['db:web:app:svc:pw', [], false],
  ['aa:bb:cc:dd:ee:ff', [], false],
  ['00:11:22:33:44:55', [], false],
  ['12:30:45', [], false],
  ['user:password', [], false],
  ['db:5432:my app:svc:pw', [], false],
];

test('password file lines: the last field alone, and whether a value reads as such lines', () => {
  assert.deepEqual(wrongRows(readPgpass, PGPASS.map(([value, held]) => [value, held])), []);
  assert.deepEqual(
    PGPASS.filter(([value, , lines]) => readsAsPgpass(value) !== lines).map(([value]) => value),
    [],
  );
});

const DISCORD_TOKEN = 'kP3xq9Lm2Vb7Rt4Yz8Nc1Df6Gh0Jk5Lq2Ws9Ex4Rc7Tv1Yb3Un8Im6Ko0Pl5Aq2Sw9De7';
const TEAMS_GROUP = '8f2c1a3e-5b7d-4e9f-a1c3-2d4e6f8a0b1c@72f988bf-86f1-41af-91ab-2d7cd011db47';
const TELEGRAM_TOKEN = 'AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw';
const WEBHOOK_URLS = [
  // Discord, Slack, Teams, Mattermost, Rocket.Chat: the issued segments.
  [`https://discord.com/api/webhooks/1234567890123456789/${DISCORD_TOKEN}`, [DISCORD_TOKEN]],
  ['https://hooks.slack.com/services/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', ['Wq3xV9kLm2Rt7Yp4Zs8Nb1Cd']],
  [
    `https://contoso.webhook.office.com/webhookb2/${TEAMS_GROUP}/IncomingWebhook/3e5a7c9b1d2f4a6c8e0b2d4f6a8c0e1f/9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d`,
    [TEAMS_GROUP, '3e5a7c9b1d2f4a6c8e0b2d4f6a8c0e1f', '9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d'],
  ],
  ['https://mm.example.com/hooks/3y6pnjt8xfbo7ja1r7f1zcjkpy', ['3y6pnjt8xfbo7ja1r7f1zcjkpy']],
  ['https://chat.example.com/hooks/5fHWrTbMqNzj8aCqp/4kLmN7pQ2rS9tU3vW6xY8zA1bC5dE0fG7hJ9kL2mN4pQ6rS8tU', ['5fHWrTbMqNzj8aCqp', '4kLmN7pQ2rS9tU3vW6xY8zA1bC5dE0fG7hJ9kL2mN4pQ6rS8tU']],
  // Telegram: the bot token whole, and its token.
  [`https://api.telegram.org/bot123456789:${TELEGRAM_TOKEN}/sendMessage?chat_id=-100123`, [`123456789:${TELEGRAM_TOKEN}`, TELEGRAM_TOKEN]],
  // Among words, quoted, and up to the query.
  [`curl -X POST "https://discord.com/api/webhooks/1234567890123456789/${DISCORD_TOKEN}?wait=true" -d @msg.json`, [DISCORD_TOKEN]],
  // None: ids, names and placeholders after a marker, a hook's file.
  ['https://api.github.com/repos/octo/app/hooks/12345/pings', []],
  ['https://example.com/webhooks/settings/edit', []],
  ['/srv/repo/.git/hooks/pre-commit', []],
  ['https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX', []],
  ['https://discord.com/api/webhooks/{webhook.id}/{webhook.token}', []],
  ['https://api.telegram.org/bot/sendMessage', []],
  ['https://api.telegram.org/bot12:abc/getMe', []],
];

test('chat webhooks\' URLs: the segments after the marker that read as issued, Telegram\'s bot token', () => {
  assert.deepEqual(wrongRows(readWebhookUrls, WEBHOOK_URLS), []);
});

// Values shaped against each reader: its marks again and again, opened and
// never closed, runs where it looks for an end. (name -> size -> value)
const run = (unit, size) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
const AGAINST_READERS = {
  'quotes never closed': (n) => run("'a ", n),
  'a quoted run of words': (n) => `--password "${run('a b ', n - 14)}"`,
  'password options again and again': (n) => run('sshpass -p ', n),
  'registry logins': (n) => run('docker login -p ', n),
  'positional passwords': (n) => run('isql a b c ', n),
  'single-dash credential flags': (n) => run('-Password ', n),
  '.npmrc keys': (n) => run('_auth=', n),
  '.npmrc registry keys': (n) => run('//r/:_authToken=', n),
  'a Base64 auth': (n) => `_auth=${run('QUJD', n - 6)}`,
  'networks never closed': (n) => `a:b${run('@tcp(', n - 3)}`,
  'networks closed once': (n) => `a:b${run('@tcp(', n - 10)})/dbname`,
  'database names': (n) => `a:b${run('@tcp(x)/db', n - 3)}`,
  'Oracle logins': (n) => run('a/b@', n),
  'Oracle logins after a tool': (n) => `sqlplus ${run('a/b@//', n - 8)}`,
  'login lists': (n) => `-Dx.users=${run('a:b@c,', n - 10)}`,
  'login-listing keys': (n) => run('-Dx.users=a:b ', n),
  'password file lines': (n) => run('a:1:b:c:d\n', n),
  'escaped colons': (n) => run('\\:', n),
  'webhook markers': (n) => run('/hooks/', n),
  'webhook segments': (n) => run('/hooks/a1b2c3d4e5f6g7h8i9j0', n),
  'bot tokens': (n) => run('/bot1:', n),
  'a bot id of digits': (n) => `/bot${'1'.repeat(n - 4)}`,
};
const HOSTILE_SIZE = 64 * 1024;
// The most a reader holds, in characters, for each character of a value.
const MOST_HELD = 4;

test('each reader holds at most a few times a hostile value\'s length', () => {
  const wrong = [];
  for (const [shape, make] of Object.entries({ ...HOSTILE_VALUES, ...AGAINST_READERS })) {
    const value = make(HOSTILE_SIZE);
    for (const read of READERS) {
      let length = 0;
      read(value, (text) => (length += text.length), (text) => (length += text.length));
      if (length > MOST_HELD * value.length) wrong.push(`${read.name} on ${shape}: ${length} characters held from ${value.length}`);
    }
  }
  assert.deepEqual(wrong, []);
});

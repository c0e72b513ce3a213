// The join page through a TURN relay: Chromium allowed relayed candidates only (as a browser
// behind a NAT that STUN cannot open would end up), coturn holding the shared secret of the
// local backend, which hands the page short-lived credentials. The test runs in a network
// namespace of its own: the relay and the host get an address there that no other test shares.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openJoinBrowser, startSend } from './join_support.mjs';
import { makeTree, randomContent, sha256, startProgram } from './support.mjs';

const MiB = 1048576;
const JOIN_MS = 30000;
const TRANSFER_MS = 120000;
const IN_OWN_NETWORK = 'TAVILO_RELAY_TEST_NETWORK';
// The namespace's one address besides loopback: the relay's and the host's.
const ADDRESS = '10.26.9.1';
const SECRET = 'join-relay-secret';
const STILL_ENCRYPTED = ' — files still travel encrypted end to end';
const NAMESPACE_MS = 10 * 60 * 1000;

// Only relayed candidates, as a browser whose other paths are all closed.
function relayOnly() {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}) {
      super({ ...config, iceTransportPolicy: 'relay' });
    }
  };
}

async function startRelayAndBackend(t) {
  const work = mkdtempSync(join(tmpdir(), 'tavilo-relay-'));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  writeFileSync(join(work, 'secret'), `${SECRET}\n`);
  await startProgram(
    t,
    'turnserver',
    [
      '-n', '--no-cli', '--no-tls', '--no-dtls', `--listening-ip=${ADDRESS}`,
      `--relay-ip=${ADDRESS}`, '--listening-port=3478', '--use-auth-secret',
      `--static-auth-secret=${SECRET}`, '--realm=tavilo.test', '--log-file=stdout',
      '--simple-log', '--no-software-attribute', `--pidfile=${join(work, 'turnserver.pid')}`,
      `--userdb=${join(work, 'turndb')}`,
    ],
    { pattern: /Total General servers|listener opened on/, what: 'coturn' },
  );
  const { match } = await startProgram(
    t,
    process.env.TAVILO_DEVBACKEND,
    ['--port', '0', '--turn-secret', join(work, 'secret'), '--turn-url',
      `turn:${ADDRESS}:3478?transport=udp`],
    { pattern: /^export FIREBASE_DATABASE_EMULATOR_HOST=(\S+)$/, what: 'the backend' },
  );
  const host = match[1];
  return {
    origin: `http://${host}`,
    env: { FIREBASE_AUTH_EMULATOR_HOST: host, FIREBASE_DATABASE_EMULATOR_HOST: host },
    pageUrl: (link) => `http://${host}/join${link.slice(link.indexOf('#'))}`,
  };
}

// The file runs again as a plain script inside the namespace: under the test runner's own
// context a nested run would skip its tests and pass.
function ownNetworkEnvironment() {
  const env = { ...process.env, [IN_OWN_NETWORK]: '1' };
  delete env.NODE_TEST_CONTEXT;
  return env;
}

if (process.env[IN_OWN_NETWORK] !== '1') {
  test('the join page through a TURN relay (in a network namespace of its own)', (t) => {
    if (spawnSync('unshare', ['--net', 'true']).status !== 0) {
      t.skip('network namespaces need root (CI and scripts/test run as root)');
      return;
    }
    const self = fileURLToPath(import.meta.url);
    const run = spawnSync(
      'unshare',
      [
        '--net', 'sh', '-c',
        'ip link set lo up && ip link add tr0 type veth peer name tr1 && ' +
          `ip addr add ${ADDRESS}/24 dev tr0 && ip link set tr0 up && ip link set tr1 up && ` +
          'exec "$0" "$1"',
        process.execPath, self,
      ],
      { stdio: 'inherit', env: ownNetworkEnvironment(), timeout: NAMESPACE_MS },
    );
    assert.equal(run.error, undefined);
    assert.equal(run.status, 0, 'the tests inside the namespace failed (see above)');
  });
} else {
  test('a relayed browser downloads byte-exact with the rendezvous credentials and says it is relayed', async (t) => {
    const files = { 'top.txt': 'top level\n', 'nested/big.bin': randomContent(16 * MiB) };
    const root = makeTree(t, files);
    const backend = await startRelayAndBackend(t);
    const sender = await startSend(t, backend, [root]);
    const { context, page } = await openJoinBrowser(t, backend);
    await context.addInitScript(relayOnly);
    await page.goto(backend.pageUrl(sender.link));
    await page.waitForSelector('.file', { timeout: JOIN_MS });
    await page.waitForSelector('#connection-path:not([hidden])', { timeout: JOIN_MS });
    assert.equal(await page.textContent('#connection-path'), `Relayed connection (UDP)${STILL_ENCRYPTED}`);
    assert.equal(await page.textContent('#state-title'), 'Direct connection established');

    await page.check('#select-all');
    await page.click('#download-selected');
    await page.waitForFunction(
      () => ['top.txt', 'big.bin'].every((name) => window.savedFiles.some((f) => f.name === name && f.closed)),
      null,
      { timeout: TRANSFER_MS },
    );
    for (const [relative, content] of Object.entries(files)) {
      const name = relative.split('/').pop();
      assert.equal(await page.evaluate((file) => window.savedDigest(file), name), sha256(Buffer.from(content)));
    }
  });
}

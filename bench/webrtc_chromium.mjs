// Data-channel throughput between two Chromium peers in one page, the yardstick the WebRTC
// benchmark compares our peers against.
//
// Usage: node bench/webrtc_chromium.mjs [mebibytes=512] [runs=3]
// Prints one line per run on stderr and, on stdout, one JSON line:
//   {"runs":[{"seconds":..,"mbPerSecond":..},...],"medianMbPerSecond":..}   (MB = 10^6 bytes)
// Environment: TAVILO_CHROMIUM, the browser to run (default /usr/bin/chromium).
// Needs unshare (util-linux) and ip (iproute2); run as root, or where user namespaces are allowed.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// playwright-core as the browser tests install it; it never fetches a browser of its own here.
const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.TAVILO_CHROMIUM ?? '/usr/bin/chromium';
const PAGE_ORIGIN = 'http://localhost';
const MiB = 1048576;
const MESSAGE_BYTES = 61440;
const HIGH_WATER_BYTES = 8 * MiB;
const LAUNCH_TIMEOUT_MS = 60_000;
const IN_OWN_NETWORK = 'TAVILO_BENCH_OWN_NETNS';
// Each run must reach at least 1 MiB/s after a minute of slack, or the benchmark fails.
const RUN_SLACK_MS = 60_000;
const RUN_MS_PER_MIB = 1000;

function positiveInteger(text, fallback, name) {
  if (text === undefined) return fallback;
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value <= 0) {
    throw new Error(`${name} must be a positive integer, not "${text}"`);
  }
  return value;
}

// Runs in the page: two peer connections joined directly, one transfer, then both closed.
async function transferOnce({ totalBytes, messageBytes, highWaterBytes }) {
  const sender = new RTCPeerConnection({ iceServers: [] });
  const receiver = new RTCPeerConnection({ iceServers: [] });
  let fail;
  const failed = new Promise((resolve, reject) => {
    fail = reject;
  });
  const orFail = (promise) => Promise.race([promise, failed]);
  // UDP over 127.0.0.1 only, the path our own peers are measured on.
  const trickle = (from, to) => {
    from.onicecandidate = ({ candidate }) => {
      if (candidate?.protocol === 'udp' && candidate.address?.startsWith('127.')) {
        to.addIceCandidate(candidate).catch(fail);
      }
    };
    from.onconnectionstatechange = () => {
      if (from.connectionState === 'failed') fail(new Error('peer connection failed'));
    };
  };
  const opened = (channel) =>
    channel.readyState === 'open'
      ? Promise.resolve()
      : new Promise((resolve) => channel.addEventListener('open', resolve, { once: true }));
  const watch = (channel) => {
    channel.onclose = () => fail(new Error(`channel ${channel.label} closed early`));
    channel.onerror = (event) => fail(new Error(`channel error: ${event.error?.message}`));
  };

  try {
    trickle(sender, receiver);
    trickle(receiver, sender);
    const channel = sender.createDataChannel('bench', { ordered: true });
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = highWaterBytes;
    watch(channel);
    const incoming = new Promise((resolve) => {
      receiver.ondatachannel = ({ channel: remote }) => resolve(remote);
    });
    await sender.setLocalDescription();
    await receiver.setRemoteDescription(sender.localDescription);
    await receiver.setLocalDescription();
    await sender.setRemoteDescription(receiver.localDescription);
    const remote = await orFail(incoming);
    remote.binaryType = 'arraybuffer';
    watch(remote);
    await orFail(Promise.all([opened(channel), opened(remote)]));

    const messageCount = Math.ceil(totalBytes / messageBytes);
    const allArrived = new Promise((resolve) => {
      let received = 0;
      let index = 0;
      remote.onmessage = ({ data }) => {
        const expectedBytes = Math.min(messageBytes, totalBytes - index * messageBytes);
        if (!(data instanceof ArrayBuffer) || data.byteLength !== expectedBytes) {
          fail(new Error(`message ${index}: ${data.byteLength} bytes, expected ${expectedBytes}`));
        } else if (new Uint8Array(data, 0, 1)[0] !== index % 256) {
          fail(new Error(`message ${index} arrived out of order or corrupted`));
        }
        received += data.byteLength;
        index += 1;
        if (received === totalBytes) resolve();
      };
    });

    // send() copies its argument, so one buffer serves every full-size message.
    const buffer = new Uint8Array(messageBytes);
    const start = performance.now();
    for (let index = 0; index < messageCount; index += 1) {
      if (channel.bufferedAmount > highWaterBytes) {
        await orFail(
          new Promise((resolve) =>
            channel.addEventListener('bufferedamountlow', resolve, { once: true }),
          ),
        );
      }
      buffer[0] = index % 256;
      const size = Math.min(messageBytes, totalBytes - index * messageBytes);
      channel.send(size === messageBytes ? buffer.buffer : buffer.buffer.slice(0, size));
    }
    await orFail(allArrived);
    return (performance.now() - start) / 1000;
  } finally {
    sender.close();
    receiver.close();
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Chromium gathers candidates on every interface it may enumerate and can pick a non-loopback
// one, so the benchmark runs again in a new network namespace whose only interface is lo.
function runInOwnNetwork(runCount, runTimeoutMs) {
  const namespace = ['--net', ...(process.getuid() === 0 ? [] : ['--map-root-user'])];
  const self = [process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)];
  const child = spawnSync(
    'unshare',
    [...namespace, 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', ...self],
    {
      stdio: 'inherit',
      env: { ...process.env, [IN_OWN_NETWORK]: '1' },
      timeout: LAUNCH_TIMEOUT_MS * 2 + runCount * runTimeoutMs,
    },
  );
  if (child.error) throw child.error;
  if (child.signal) throw new Error(`the benchmark was ended by ${child.signal}`);
  return child.status;
}

async function main() {
  const mebibytes = positiveInteger(process.argv[2], 512, 'mebibytes');
  const runCount = positiveInteger(process.argv[3], 3, 'runs');
  const totalBytes = mebibytes * MiB;
  const runTimeoutMs = RUN_SLACK_MS + mebibytes * RUN_MS_PER_MIB;
  if (process.env[IN_OWN_NETWORK] !== '1') {
    process.exitCode = runInOwnNetwork(runCount, runTimeoutMs);
    return;
  }

  const profile = mkdtempSync(path.join(tmpdir(), 'tavilo-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      timeout: LAUNCH_TIMEOUT_MS,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--allow-loopback-in-peer-connection',
      ],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    // Chromium gathers on local interfaces (loopback too, given the switch above) only for an
    // origin allowed to capture media: a blank page that Playwright serves itself, no server.
    await context.grantPermissions(['camera', 'microphone'], { origin: PAGE_ORIGIN });
    await page.route(`${PAGE_ORIGIN}/`, (route) =>
      route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bench</title>' }),
    );
    await page.goto(`${PAGE_ORIGIN}/`);
    const runs = [];
    for (let run = 1; run <= runCount; run += 1) {
      const seconds = await withTimeout(
        page.evaluate(transferOnce, {
          totalBytes,
          messageBytes: MESSAGE_BYTES,
          highWaterBytes: HIGH_WATER_BYTES,
        }),
        runTimeoutMs,
        `run ${run}`,
      );
      const mbPerSecond = totalBytes / 1e6 / seconds;
      console.error(
        `run ${run}/${runCount}: ${mebibytes} MiB in ${seconds.toFixed(2)} s = ` +
          `${mbPerSecond.toFixed(1)} MB/s`,
      );
      runs.push({ seconds, mbPerSecond });
    }
    const medianMbPerSecond = median(runs.map((run) => run.mbPerSecond));
    console.log(JSON.stringify({ runs, medianMbPerSecond }));
  } finally {
    await context?.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`webrtc_chromium: ${error.message ?? error}`);
  process.exitCode = 1;
});

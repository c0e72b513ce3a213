// Data-channel throughput between two Chromium browsers, each in a network namespace of its own
// choosing, so that their peers cross whatever path joins the two namespaces (a delayed link,
// say); this script relays the descriptions between them. The same namespace twice puts both
// on one machine's local path.
//
// Usage: node bench/webrtc_chromium_pair.mjs SENDER_NETNS RECEIVER_NETNS [mebibytes=512] [runs=1]
// Prints one line per run on stderr and, on stdout, one JSON line:
//   {"runs":[{"seconds":..,"mbPerSecond":..,"route":".."},...],"medianMbPerSecond":..}
//   (MB = 10^6 bytes; route: the candidate pair the receiver used, "local <- remote")
// Environment: TAVILO_CHROMIUM, the browser to run (default /usr/bin/chromium).
// Needs root and ip (iproute2): each browser starts through `ip netns exec`.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';

// playwright-core as the browser tests install it; it never fetches a browser of its own here.
const require = createRequire(new URL('../tests/browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.TAVILO_CHROMIUM ?? '/usr/bin/chromium';
const PAGE_ORIGIN = 'http://localhost';
const MiB = 1048576;
const MESSAGE_BYTES = 61440;
const HIGH_WATER_BYTES = 8 * MiB;
const LAUNCH_TIMEOUT_MS = 60_000;
// Gathering on a namespace's one interface ends at once; past this the description goes as is.
const GATHERING_TIMEOUT_MS = 10_000;
const CONNECT_TIMEOUT_MS = 30_000;
// Each run must reach at least 0.1 MiB/s after a minute of slack, or the benchmark fails: over
// distance with loss, one connection is not far above that.
const RUN_SLACK_MS = 60_000;
const RUN_MS_PER_MIB = 10_000;

function positiveInteger(text, fallback, name) {
  if (text === undefined) return fallback;
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value <= 0) {
    throw new Error(`${name} must be a positive integer, not "${text}"`);
  }
  return value;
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

// The functions below run in the pages; each keeps its state on `window.bench`. Times are the
// system clock's (performance.timeOrigin + performance.now()), which both browsers share.

// Helpers every page needs, installed once per page.
function installHelpers(gatheringTimeoutMs) {
  window.benchGathered = (pc) =>
    new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const timer = setTimeout(resolve, gatheringTimeoutMs);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve();
        }
      });
    });
  window.benchOpened = (channel) =>
    channel.readyState === 'open'
      ? Promise.resolve()
      : new Promise((resolve, reject) => {
          channel.addEventListener('open', resolve, { once: true });
          channel.addEventListener('close', () => reject(new Error('channel closed')), {
            once: true,
          });
        });
  window.benchNow = () => performance.timeOrigin + performance.now();
}

async function makeOffer() {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const channel = pc.createDataChannel('bench', { ordered: true });
  channel.binaryType = 'arraybuffer';
  window.bench = { pc, channel };
  await pc.setLocalDescription();
  await window.benchGathered(pc);
  return pc.localDescription.toJSON();
}

async function makeAnswer(offer) {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const incoming = new Promise((resolve) => {
    pc.ondatachannel = ({ channel }) => {
      channel.binaryType = 'arraybuffer';
      resolve(channel);
    };
  });
  window.bench = { pc, incoming };
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription();
  await window.benchGathered(pc);
  return pc.localDescription.toJSON();
}

async function acceptAnswer(answer) {
  await window.bench.pc.setRemoteDescription(answer);
  await window.benchOpened(window.bench.channel);
}

async function awaitChannel() {
  window.bench.channel = await window.bench.incoming;
  await window.benchOpened(window.bench.channel);
}

// Resolves with the time the last byte arrived; rejects on a message out of order, of the
// wrong size, or on the channel failing.
function receiveAll({ totalBytes, messageBytes }) {
  const { channel } = window.bench;
  return new Promise((resolve, reject) => {
    let received = 0;
    let index = 0;
    channel.onclose = () => reject(new Error('the receiving channel closed early'));
    channel.onerror = (event) => reject(new Error(`channel error: ${event.error?.message}`));
    channel.onmessage = ({ data }) => {
      const expectedBytes = Math.min(messageBytes, totalBytes - index * messageBytes);
      if (!(data instanceof ArrayBuffer) || data.byteLength !== expectedBytes) {
        reject(new Error(`message ${index}: ${data.byteLength} bytes, expected ${expectedBytes}`));
        return;
      }
      if (new Uint8Array(data, 0, 1)[0] !== index % 256) {
        reject(new Error(`message ${index} arrived out of order or corrupted`));
        return;
      }
      received += data.byteLength;
      index += 1;
      if (received === totalBytes) resolve(window.benchNow());
    };
  });
}

// Sends every message, waiting below the high-water mark; resolves with the time it began.
async function sendAll({ totalBytes, messageBytes, highWaterBytes }) {
  const { channel } = window.bench;
  channel.bufferedAmountLowThreshold = highWaterBytes;
  const failed = new Promise((resolve, reject) => {
    channel.onclose = () => reject(new Error('the sending channel closed early'));
  });
  const messageCount = Math.ceil(totalBytes / messageBytes);
  // send() copies its argument, so one buffer serves every full-size message.
  const buffer = new Uint8Array(messageBytes);
  const start = window.benchNow();
  for (let index = 0; index < messageCount; index += 1) {
    if (channel.bufferedAmount > highWaterBytes) {
      await Promise.race([
        new Promise((resolve) =>
          channel.addEventListener('bufferedamountlow', resolve, { once: true }),
        ),
        failed,
      ]);
    }
    buffer[0] = index % 256;
    const size = Math.min(messageBytes, totalBytes - index * messageBytes);
    channel.send(size === messageBytes ? buffer.buffer : buffer.buffer.slice(0, size));
  }
  return start;
}

// The receiver's chosen candidate pair, as "local <- remote".
async function route() {
  const stats = await window.bench.pc.getStats();
  let pair;
  stats.forEach((report) => {
    if (report.type === 'candidate-pair' && report.nominated && report.state === 'succeeded') {
      pair = report;
    }
  });
  if (!pair) return 'unknown';
  const where = (id) => {
    const candidate = stats.get(id);
    return candidate ? `${candidate.address}:${candidate.port}/${candidate.protocol}` : '?';
  };
  return `${where(pair.localCandidateId)} <- ${where(pair.remoteCandidateId)}`;
}

function closeAll() {
  window.bench?.pc.close();
  window.bench = undefined;
}

// A browser started in the network namespace `namespace`, with a blank page of an origin
// allowed to capture media: Chromium gathers host candidates with their real addresses (not
// mDNS names) only for such an origin.
async function launchIn(namespace, folder) {
  const launcher = path.join(folder, `chromium-${namespace}`);
  writeFileSync(launcher, `#!/bin/sh\nexec ip netns exec "${namespace}" "${CHROMIUM}" "$@"\n`);
  chmodSync(launcher, 0o755);
  const context = await chromium.launchPersistentContext(path.join(folder, `profile-${namespace}`), {
    executablePath: launcher,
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
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await context.grantPermissions(['camera', 'microphone'], { origin: PAGE_ORIGIN });
  await page.route(`${PAGE_ORIGIN}/`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bench</title>' }),
  );
  await page.goto(`${PAGE_ORIGIN}/`);
  await page.evaluate(installHelpers, GATHERING_TIMEOUT_MS);
  return { context, page };
}

async function transferOnce(sender, receiver, totalBytes, runTimeoutMs) {
  try {
    const offer = await withTimeout(sender.evaluate(makeOffer), CONNECT_TIMEOUT_MS, 'the offer');
    const answer = await withTimeout(
      receiver.evaluate(makeAnswer, offer),
      CONNECT_TIMEOUT_MS,
      'the answer',
    );
    await withTimeout(
      Promise.all([sender.evaluate(acceptAnswer, answer), receiver.evaluate(awaitChannel)]),
      CONNECT_TIMEOUT_MS,
      'opening the channel',
    );
    const sizes = { totalBytes, messageBytes: MESSAGE_BYTES, highWaterBytes: HIGH_WATER_BYTES };
    const arrived = receiver.evaluate(receiveAll, sizes);
    const [start, end] = await withTimeout(
      Promise.all([sender.evaluate(sendAll, sizes), arrived]),
      runTimeoutMs,
      'the transfer',
    );
    return { seconds: (end - start) / 1000, route: await receiver.evaluate(route) };
  } finally {
    await Promise.allSettled([sender.evaluate(closeAll), receiver.evaluate(closeAll)]);
  }
}

async function main() {
  const [senderNamespace, receiverNamespace] = process.argv.slice(2, 4);
  if (!senderNamespace || !receiverNamespace) {
    throw new Error('give the sender and the receiver network namespaces');
  }
  const mebibytes = positiveInteger(process.argv[4], 512, 'mebibytes');
  const runCount = positiveInteger(process.argv[5], 1, 'runs');
  const totalBytes = mebibytes * MiB;
  const runTimeoutMs = RUN_SLACK_MS + mebibytes * RUN_MS_PER_MIB;

  const folder = mkdtempSync(path.join(tmpdir(), 'tavilo-chromium-pair-'));
  const browsers = [];
  try {
    // A folder per browser, as both may share a namespace.
    for (const [role, namespace] of [
      ['sender', senderNamespace],
      ['receiver', receiverNamespace],
    ]) {
      mkdirSync(path.join(folder, role));
      browsers.push(await launchIn(namespace, path.join(folder, role)));
    }
    const [sender, receiver] = browsers.map((browser) => browser.page);
    const runs = [];
    for (let run = 1; run <= runCount; run += 1) {
      const { seconds, route: used } = await transferOnce(
        sender,
        receiver,
        totalBytes,
        runTimeoutMs,
      );
      const mbPerSecond = totalBytes / 1e6 / seconds;
      console.error(
        `Chromium run ${run}/${runCount}: ${mebibytes} MiB in ${seconds.toFixed(2)} s = ` +
          `${mbPerSecond.toFixed(1)} MB/s over ${used}`,
      );
      runs.push({ seconds, mbPerSecond, route: used });
    }
    const medianMbPerSecond = median(runs.map((run) => run.mbPerSecond));
    console.log(JSON.stringify({ runs, medianMbPerSecond }));
  } finally {
    await Promise.allSettled(browsers.map((browser) => browser.context.close()));
    rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`webrtc_chromium_pair: ${error.message ?? error}`);
  process.exitCode = 1;
});

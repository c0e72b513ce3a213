// Shared pieces of the browser tests: a real LAN share started through the command-line host,
// and Debian's Chromium driven by playwright-core with a new, empty profile.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.TAVILO_CHROMIUM ?? '/usr/bin/chromium';
const START_MS = 15000;
const STOP_MS = 10000;

export const MiB = 1048576;

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// A scratch folder removed when the test ends; files maps relative paths to their content
// (a Buffer or a string), and a path ending in "/" makes an empty folder.
export function makeTree(t, files) {
  const root = mkdtempSync(path.join(tmpdir(), 'tavilo-browser-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  for (const [relative, content] of Object.entries(files)) {
    const target = path.join(root, relative);
    if (relative.endsWith('/')) {
      mkdirSync(target, { recursive: true });
      continue;
    }
    mkdirSync(path.dirname(target), { recursive: true });
    writeFileSync(target, content);
  }
  return root;
}

export function randomContent(size) {
  return randomBytes(size);
}

// Starts a program and resolves with the first stdout line matching pattern (its groups);
// stopped with SIGTERM when the test ends; signal(name) sends it another signal.
export async function startProgram(t, program, args, { env, input, pattern, what }) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  child.stdin.end(input);
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const match = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const found = pattern.exec(line);
      if (found) resolve(found);
    });
    exited.then((code) => reject(new Error(`${what} exited with ${code}: ${stderr}`)));
    setTimeout(() => reject(new Error(`${what} did not start in time: ${stderr}`)), START_MS);
  });
  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    // A program a test stopped (SIGSTOP) would not act on SIGTERM.
    child.kill('SIGCONT');
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_MS);
    await exited;
    clearTimeout(timer);
  };
  t.after(stop);
  const signal = (name) => child.kill(name);
  return { match, stop, signal, exited, lines, stderr: () => stderr };
}

// Starts `tavilo-share host` on the paths and answers with the share URL pointed at loopback:
// the server listens on every interface, and tests talk to 127.0.0.1 only.
export async function startHost(t, paths, { password } = {}) {
  const cli = process.env.TAVILO_SHARE_CLI;
  if (!cli) throw new Error('TAVILO_SHARE_CLI must name the tavilo-share program');
  const args = ['host', ...(password === undefined ? [] : ['--password-stdin']), ...paths];
  const { match, stop } = await startProgram(t, cli, args, {
    input: password === undefined ? '' : `${password}\n`,
    pattern: /^\s*(\S+)\s*$/,
    what: 'tavilo-share host',
  });
  const url = new URL(match[1]);
  url.hostname = '127.0.0.1';
  return { url: url.toString(), stop };
}

// Chromium as a person would have it, minus the sandbox (tests run as root) and anything that
// reaches beyond this machine.
export async function openBrowser(t, options = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'tavilo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    ...options,
  });
  t.after(async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return { context, page, profile };
}

// Every alert the page shows, answered at once.
export function collectDialogs(page) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    dialog.accept();
  });
  return messages;
}

// Shared pieces of the join page tests: the local backend (which serves the page), and
// Chromium with a recording double of the save-file and folder pickers.
import { readFileSync } from 'node:fs';
import { openBrowser, startProgram } from './support.mjs';

const HOST_DOUBLE = readFileSync(new URL('./join_host_double.js', import.meta.url), 'utf8');

// The local backend on 127.0.0.1, serving the join page at /join.
export async function startBackend(t) {
  const program = process.env.TAVILO_DEVBACKEND;
  if (!program) throw new Error('TAVILO_DEVBACKEND must name the tavilo-devbackend program');
  const { match } = await startProgram(t, program, ['--port', '0'], {
    pattern: /^export FIREBASE_DATABASE_EMULATOR_HOST=(\S+)$/,
    what: 'the backend',
  });
  const host = match[1];
  return {
    host,
    origin: `http://${host}`,
    env: { FIREBASE_AUTH_EMULATOR_HOST: host, FIREBASE_DATABASE_EMULATOR_HOST: host },
    // A join link as the host prints it, pointed at the page this backend serves.
    pageUrl(link) {
      const fragment = link.slice(link.indexOf('#'));
      return `http://${host}/join${fragment}`;
    },
  };
}

// `tavilo-share send` on the paths, pointed at the backend; answers with the join link it
// prints first, its output lines, a stop that ends the share as Ctrl-C does, and signal(name).
export async function startSend(t, backend, paths, { password } = {}) {
  const program = process.env.TAVILO_SHARE_CLI;
  if (!program) throw new Error('TAVILO_SHARE_CLI must name the tavilo-share program');
  const args = ['send', ...(password === undefined ? [] : ['--password-stdin']), ...paths];
  const { match, stop, signal, lines } = await startProgram(t, program, args, {
    env: backend.env,
    input: password === undefined ? '' : `${password}\n`,
    pattern: /^(https:\/\/\S+\/join#\S+)$/,
    what: 'tavilo-share send',
  });
  return { link: match[1], stop, signal, lines };
}

// Stands in for the file system access pickers: every file the page writes is recorded in
// window.savedFiles (name, bytes written, closed or aborted, truncations), every picker call in
// window.pickerCalls, and every file removed from a picked folder in window.removedEntries. A
// picker whose name is in window.cancelPickers answers as a cancelled one; a file named in
// window.fullDiskAfter (name to bytes) refuses writes past that many bytes, as a full disk does.
function pickerDouble() {
  window.savedFiles = [];
  window.pickerCalls = [];
  window.removedEntries = [];
  window.fullDiskAfter = new Map();
  window.cancelPickers = new Set();
  const cancelledError = () => new DOMException('The user aborted a request.', 'AbortError');
  const fileHandle = (name) => ({
    kind: 'file',
    name,
    async createWritable() {
      const record = { name, chunks: [], size: 0, closed: false, aborted: false, truncations: 0 };
      window.savedFiles.push(record);
      return {
        async write(data) {
          const bytes = new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, data.byteLength);
          if (record.size + bytes.byteLength > (window.fullDiskAfter.get(name) ?? Infinity)) {
            throw new DOMException('There is not enough space on the disk.', 'QuotaExceededError');
          }
          record.chunks.push(bytes.slice());
          record.size += bytes.byteLength;
        },
        // Cuts the file to its first size bytes; later writes go on from there.
        async truncate(size) {
          record.truncations += 1;
          let kept = 0;
          record.chunks = record.chunks.flatMap((chunk) => {
            const part = chunk.subarray(0, Math.max(0, Math.min(chunk.length, size - kept)));
            kept += part.length;
            return part.length > 0 ? [part] : [];
          });
          record.size = kept;
        },
        async close() {
          record.closed = true;
        },
        async abort() {
          record.aborted = true;
        },
      };
    },
  });
  window.showSaveFilePicker = async ({ suggestedName } = {}) => {
    window.pickerCalls.push({ picker: 'file', suggestedName });
    if (window.cancelPickers.has('file')) throw cancelledError();
    return fileHandle(suggestedName);
  };
  window.showDirectoryPicker = async () => {
    window.pickerCalls.push({ picker: 'folder' });
    if (window.cancelPickers.has('folder')) throw cancelledError();
    const names = new Set();
    return {
      kind: 'directory',
      async getFileHandle(name, { create = false } = {}) {
        if (!names.has(name) && !create) {
          throw new DOMException('A requested file could not be found.', 'NotFoundError');
        }
        names.add(name);
        return fileHandle(name);
      },
      async removeEntry(name) {
        if (!names.delete(name)) {
          throw new DOMException('A requested file could not be found.', 'NotFoundError');
        }
        window.removedEntries.push(name);
      },
    };
  };
  // The digest of what was written to a saved file, for a byte-exact comparison.
  window.savedDigest = async (name) => {
    const record = window.savedFiles.find((entry) => entry.name === name && entry.closed);
    if (!record) return null;
    const whole = new Uint8Array(record.size);
    let offset = 0;
    for (const chunk of record.chunks) {
      whole.set(chunk, offset);
      offset += chunk.length;
    }
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', whole));
    return [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  };
}

// Chromium able to make a direct connection on loopback: its loopback candidates allowed, and
// the page's origin given the media permission under which Chromium shows real addresses
// instead of mDNS names.
export async function openJoinBrowser(t, backend, { pickers = true, colorScheme, viewport } = {}) {
  const { context, page, profile } = await openBrowser(t, {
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
    ...(colorScheme ? { colorScheme } : {}),
    ...(viewport ? { viewport } : {}),
  });
  await context.grantPermissions(['camera', 'microphone'], { origin: backend.origin });
  if (pickers) await context.addInitScript(pickerDouble);
  return { context, page, profile };
}

// A host double (join_host_double.js) in its own page of the same browser, on the backend's
// origin; answers with its page, the join link and the digest of a file's content by name (the
// handle startHost gave is kept as window.host).
export async function startHostDouble(context, backend, options) {
  await context.route(`${backend.origin}/test/host_double.js`, (route) =>
    route.fulfill({ contentType: 'text/javascript', body: HOST_DOUBLE }),
  );
  const page = await context.newPage();
  await page.goto(`${backend.origin}/join/config.json`);
  // As one text: the driver passes a large structure of arguments far slower.
  const link = await page.evaluate(async (hostOptions) => {
    const { startHost } = await import('/test/host_double.js');
    window.host = await startHost(JSON.parse(hostOptions));
    return window.host.link;
  }, JSON.stringify(options));
  const digest = (name) => page.evaluate((file) => window.host.digest(file), name);
  return { page, link, digest };
}

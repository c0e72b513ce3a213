// Where a download's bytes go: straight into a file the person picked (file system access),
// or, where a browser has no such thing, into memory and then to its downloads as one blob.

const MiB = 1048576;
// Writes are gathered into pieces of this size: one write per frame would cost more in calls
// than in bytes.
const WRITE_PIECE_BYTES = MiB;
// Above this much unwritten data the host is asked to pause, below the low mark to go on.
const HIGH_WATER_BYTES = 16 * MiB;
const LOW_WATER_BYTES = 4 * MiB;
// Long enough for the browser to start reading the blob before its address is released.
const BLOB_URL_LIFETIME_MS = 60000;

export function canWriteToDisk() {
  return typeof window.showSaveFilePicker === 'function';
}

export function canPickFolder() {
  return typeof window.showDirectoryPicker === 'function';
}

function cancelled(error) {
  return error?.name === 'AbortError';
}

function concat(chunks, length) {
  if (chunks.length === 1) return chunks[0];
  const piece = new Uint8Array(length);
  let offset = 0;
  for (const chunk of chunks) {
    piece.set(chunk, offset);
    offset += chunk.length;
  }
  return piece;
}

// A file's writable stream fed in order, opened with the first write, so that downloads still
// waiting for the host hold nothing open. It stays open while the connection is made again, so
// that the download goes on into it; onPressure(true/false) asks for a pause while the
// disk lags, onError(error) reports a failed write, and discard() removes what an abandoned
// download left behind.
class WritableSink {
  constructor(open, discard = null) {
    this.open = open;
    this.discard = discard;
    // The writable, once asked for.
    this.writable = null;
    this.chain = Promise.resolve();
    this.pending = [];
    this.pendingBytes = 0;
    this.unwritten = 0;
    this.pressured = false;
    this.error = null;
    this.aborted = false;
    this.onPressure = null;
    this.onError = null;
  }

  opened() {
    this.writable ??= this.open();
    return this.writable;
  }

  write(chunk) {
    if (this.error) return;
    this.pending.push(chunk);
    this.pendingBytes += chunk.length;
    this.unwritten += chunk.length;
    if (this.pendingBytes >= WRITE_PIECE_BYTES) this.flush();
    this.updatePressure();
  }

  flush() {
    if (this.pendingBytes === 0) return;
    const piece = concat(this.pending, this.pendingBytes);
    this.pending = [];
    this.pendingBytes = 0;
    this.queue(
      async () => {
        if (!this.error) await (await this.opened()).write(piece);
      },
      () => {
        this.unwritten -= piece.length;
        this.updatePressure();
      },
    );
  }

  // The file starts over: what was written goes, after the writes already under way.
  truncate() {
    this.unwritten -= this.pendingBytes;
    this.pending = [];
    this.pendingBytes = 0;
    this.updatePressure();
    this.queue(async () => {
      if (!this.error && this.writable) await (await this.writable).truncate(0);
    });
  }

  // Runs step after the steps before it; the first failure is the sink's error.
  queue(step, then = () => {}) {
    this.chain = this.chain.then(step).then(then, (error) => {
      if (this.error) return;
      this.error = error;
      this.onError?.(error);
    });
  }

  updatePressure() {
    const pressured = this.pressured
      ? this.unwritten > LOW_WATER_BYTES
      : this.unwritten > HIGH_WATER_BYTES;
    if (pressured === this.pressured) return;
    this.pressured = pressured;
    this.onPressure?.(pressured);
  }

  async close() {
    this.flush();
    await this.chain;
    if (this.error) throw this.error;
    await (await this.opened()).close();
  }

  // Nothing reaches the file: the browser drops a writable's data unless it is closed.
  abort() {
    if (this.aborted) return;
    this.aborted = true;
    if (!this.error) this.error = new Error('The download was abandoned.');
    this.pending = [];
    this.chain
      .then(async () => {
        if (this.writable) await (await this.writable).abort();
      })
      .catch(() => {})
      .then(() => this.discard?.())
      .catch(() => {});
  }
}

// The whole file in memory, handed to the browser's downloads when complete; what arrived stays
// while the connection is made again.
class BlobSink {
  constructor(name) {
    this.name = name;
    this.parts = [];
    this.onPressure = null;
    this.onError = null;
  }

  write(chunk) {
    this.parts.push(chunk);
  }

  truncate() {
    this.parts = [];
  }

  async close() {
    const url = URL.createObjectURL(new Blob(this.parts, { type: 'application/octet-stream' }));
    this.parts = [];
    const link = document.createElement('a');
    link.href = url;
    link.download = this.name;
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), BLOB_URL_LIFETIME_MS);
  }

  abort() {
    this.parts = [];
  }
}

function sinkFor(fileHandle) {
  return new WritableSink(() => fileHandle.createWritable());
}

// Asks where one file goes; null when the person cancelled. Must run straight from a click:
// the picker needs the click's activation.
export async function pickFileTarget(file) {
  if (!canWriteToDisk()) return new BlobSink(file.name);
  let handle;
  try {
    handle = await window.showSaveFilePicker({ suggestedName: file.name });
  } catch (error) {
    if (cancelled(error)) return null;
    throw error;
  }
  return sinkFor(handle);
}

function numbered(name, number) {
  const dot = name.lastIndexOf('.');
  return dot > 0
    ? `${name.slice(0, dot)} (${number})${name.slice(dot)}`
    : `${name} (${number})`;
}

// A folder the person picked for several files; files already in it are never replaced: a
// name that is taken gets " (1)", " (2)", … before its extension.
export class FolderTarget {
  constructor(directory) {
    this.directory = directory;
    this.claimed = new Set();
    // Names are found one file at a time: files of one name asked for together would
    // otherwise each find it free, and all be written to one file.
    this.naming = Promise.resolve();
  }

  static async pick() {
    try {
      return new FolderTarget(await window.showDirectoryPicker({ mode: 'readwrite' }));
    } catch (error) {
      if (cancelled(error)) return null;
      throw error;
    }
  }

  async exists(name) {
    try {
      await this.directory.getFileHandle(name);
      return true;
    } catch (error) {
      if (error?.name === 'NotFoundError') return false;
      throw error;
    }
  }

  async freeName(wanted) {
    let name = wanted;
    for (let number = 1; this.claimed.has(name) || (await this.exists(name)); number += 1) {
      name = numbered(wanted, number);
    }
    this.claimed.add(name);
    return name;
  }

  // The empty file made here holds the name for the download, and goes if it fails.
  async sinkFor(file) {
    const naming = this.naming.then(() => this.freeName(file.name));
    this.naming = naming.catch(() => {});
    const name = await naming;
    const handle = await this.directory.getFileHandle(name, { create: true });
    return new WritableSink(
      () => handle.createWritable(),
      () => this.directory.removeEntry(name),
    );
  }
}

export function memoryTarget(file) {
  return new BlobSink(file.name);
}

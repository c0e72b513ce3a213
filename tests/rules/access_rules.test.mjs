// The deployed database rules, evaluated by targaryen against the case table that the local
// backend's access test runs too, so that the two cannot drift apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const targaryen = require('targaryen');

const readJson = (relative) => JSON.parse(readFileSync(new URL(relative, import.meta.url)));
const rules = readJson('../../deploy/firebase/database.rules.json');
const table = readJson('access_cases.json');

const uids = { host: 'host-uid', guest: 'guest-uid', stranger: 'stranger-uid' };
const hour = 60 * 60 * 1000;
const now = Date.now();
const recordPath = 'sessions/S1';
// The key a push creates; any new key is judged alike.
const pushedKey = '-Npushed';

function expand(value) {
  if (Array.isArray(value)) return value.map(expand);
  if (value !== null && typeof value === 'object')
    return Object.fromEntries(Object.entries(value).map(([key, child]) => [key, expand(child)]));
  if (typeof value !== 'string' || !value.startsWith('$')) return value;
  const [name, count] = value.slice(1).split(':');
  if (name in uids) return uids[name];
  if (name === 'soon') return now + hour;
  if (name === 'tooLate') return now + 72 * hour;
  if (name === 'text') return 'x'.repeat(Number(count));
  if (name === 'envelope') return { nonce: 'n', ciphertext: 'c'.repeat(Number(count ?? 1)), mac: 'm' };
  if (name === 'record') return expand(table.stored.record);
  throw new Error(`unknown placeholder ${value}`);
}

function storedTree(name) {
  return name ? { sessions: { S1: expand(table.stored[name]) } } : null;
}

function attempt(database, c) {
  const value = expand(c.value ?? null);
  switch (c.op) {
    case 'read': return database.read(c.path, now);
    case 'set': return database.write(c.path, value, { now });
    case 'update': return database.update(c.path, value, now);
    case 'push': return database.write(`${c.path}/${pushedKey}`, value, { now });
    case 'remove': return database.write(c.path, null, { now });
    default: throw new Error(`unknown operation ${c.op}`);
  }
}

test('the table covers every role and operation', () => {
  const seen = (key) => new Set(table.cases.map((c) => c[key]));
  assert.deepEqual([...seen('as')].sort(), ['guest', 'host', 'nobody', 'stranger']);
  assert.deepEqual([...seen('op')].sort(), ['push', 'read', 'remove', 'set', 'update']);
  assert.ok(recordPath in Object.fromEntries(table.cases.map((c) => [c.path, true])));
});

for (const c of table.cases) {
  test(c.what, () => {
    const auth = c.as === 'nobody' ? null : { uid: uids[c.as], provider: 'anonymous' };
    const database = targaryen.database(rules, storedTree(c.stored), now).as(auth);
    const result = attempt(database, c);
    assert.equal(result.allowed, c.allowed, result.info);
  });
}

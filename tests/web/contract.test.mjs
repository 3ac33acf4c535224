// The page's side of the service's contract: the result codes the shared
// modules act on (logic.CODES) are codes of src/contract/result_code.h with
// the same value, and every outcome word of src/contract/bus_names.h has a
// view of its own, so that a change there fails here until the page
// follows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { modules } from './modules.mjs';

const [L] = await modules('logic');
const header = await readFile(new URL('../../src/contract/result_code.h', import.meta.url), 'utf8');
const names = await readFile(new URL('../../src/contract/bus_names.h', import.meta.url), 'utf8');

// RESULT_NAME = value, as the enum declares them, and the texts in order.
function serviceCodes(text) {
  const codes = new Map();
  for (const m of text.matchAll(/^\s*(RESULT_\w+)\s*=\s*(\d+)\s*,/gm)) codes.set(m[1], Number(m[2]));
  const table = /result_messages\s*=\s*\{([^}]*)\}/.exec(text);
  const texts = table ? [...table[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map(m => m[1]) : [];
  return { codes, texts };
}

// The page's name of each code it acts on, and the service's name of it.
const SERVICE_NAME = { OK: 'RESULT_OK', NOT_ACTIVE: 'RESULT_SCAN_NOT_ACTIVE', IN_PROGRESS: 'RESULT_SCAN_IN_PROGRESS' };

test('the header is read: every code from 0 up, one text each', () => {
  const { codes, texts } = serviceCodes(header);
  assert.ok(codes.size > 0, 'no RESULT_ codes found in src/contract/result_code.h');
  assert.deepEqual([...codes.values()], [...codes.keys()].map((_, i) => i));
  assert.equal(texts.length, codes.size);
  assert.equal(texts[codes.get('RESULT_SCAN_IN_PROGRESS')], 'Scan is in progress');
});

test('each code the page acts on is the service\'s code of that name', () => {
  const { codes } = serviceCodes(header);
  for (const [name, value] of Object.entries(L.CODES)) {
    const service = SERVICE_NAME[name];
    assert.ok(service, `logic.CODES.${name} names no code of the service: add it to SERVICE_NAME`);
    assert.ok(codes.has(service), `${service} is not in src/contract/result_code.h`);
    assert.equal(value, codes.get(service), `logic.CODES.${name} is ${value}, the service's ${service} ${codes.get(service)}`);
  }
});

test('a changed code is caught (the check itself)', () => {
  const changed = serviceCodes(header.replace(/RESULT_SCAN_IN_PROGRESS\s*=\s*12/, 'RESULT_SCAN_IN_PROGRESS = 21'));
  assert.notEqual(L.CODES.IN_PROGRESS, changed.codes.get('RESULT_SCAN_IN_PROGRESS'));
});

test('every outcome the service gives a scan has a view of its own', () => {
  const words = [...names.matchAll(/outcome_(\w+)\s*=\s*"([^"]+)"/g)].map(m => [m[1], m[2]]);
  assert.ok(words.length >= 5, 'no outcome words found in src/contract/bus_names.h');
  const last = { type: 1, addr_start: 0, addr_stop: 250, found: 0, reason: 'why', unresolved: [] };
  for (const [name, word] of words) {
    assert.equal(name, word, `outcome_${name} is "${word}"`);
    const view = L.outcomeView({ ...last, outcome: word });
    assert.equal(view.kind, word, `the view of "${word}"`);
    assert.doesNotMatch(view.detail, /the service reported/, `"${word}" read as an unknown outcome`);
  }
});

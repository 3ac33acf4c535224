// The result codes the shared modules act on (logic.CODES) are the service's
// own: each name stands for a code of src/contract/result_code.h with the
// same value, so that a change of a code there fails here until the page
// follows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { modules } from './modules.mjs';

const [L] = await modules('logic');
const header = await readFile(new URL('../../src/contract/result_code.h', import.meta.url), 'utf8');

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

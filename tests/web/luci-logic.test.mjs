// What the LuCI view needs of the shared modules beyond the page's: LuCI's
// rpc results read as the page reads JSON-RPC replies, the texts of a
// search, its end and the finds, the rows of the search being watched, and
// a CSV without spreadsheet formulas. Loaded as LuCI loads class files
// (tests/web/modules.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { modules } from './modules.mjs';

const [logic, finds, screens, state] = await modules('logic', 'finds', 'screen', 'state');

test("what LuCI's rpc settles with means what the JSON-RPC reply meant", () => {
  const rpcError = (code, message) =>
    new Error(`RPC call to raru_verive.scan/status failed with error ${code}: ${message}\n  at handleCallReply (rpc.js:82:7)`);
  const cases = [
    ['a reply object', { resolve: { scan_type: 1 } }, { kind: 'ok', data: { scan_type: 1 } }],
    ['status 0 without an object', { resolve: 0 }, { kind: 'ok', data: {} }],
    ['a ubus status', { resolve: 5 }, { kind: 'status', status: 5, text: 'No response' }],
    ['no object on the bus', { reject: rpcError(-32000, 'Object not found') }, { kind: 'missing' }],
    ['outside the ACL', { reject: rpcError(-32002, 'Access denied') }, { kind: 'denied' }],
    ['another JSON-RPC error', { reject: rpcError(-32602, 'Invalid params') },
      { kind: 'error', message: 'Invalid params (-32602)' }],
    ['an HTTP error', { reject: new Error('RPC call to raru_verive.scan/status failed with HTTP error 502: Bad Gateway') },
      { kind: 'error', message: 'The gateway could not be reached (RPC call to raru_verive.scan/status failed with HTTP error 502: Bad Gateway).' }],
    ['a timeout', { reject: new Error('XHR request timed out') },
      { kind: 'error', message: 'The gateway could not be reached (XHR request timed out).' }],
  ];
  for (const [label, settled, want] of cases) {
    const got = 'resolve' in settled ? logic.resolved(settled.resolve) : logic.rejected(settled.reject);
    assert.deepEqual(got, want, label);
  }
});

const everything = { status: true, found: true, startPrimary: true, startSecondary: true, stop: true, startService: true };
const readOnly = { status: true, found: true, startPrimary: false, startSecondary: false, stop: false, startService: false };

// The screen of a state made by state.create(access) with `changes`.
function screenOf(changes, access = everything) {
  return screens.screen(Object.assign(state.create(access), changes), 1_000_000, 0);
}

test('the texts of a search, its end and the finds', () => {
  const watch = (type, own, stopping = false) =>
    ({ watch: { type, own, stopping, mask: 'FFFFFFFFFFFFFFFF', since: 1_000_000, sincePercent: 0, percent: 0 } });
  const cases = [
    [screenOf({}).progress.line, 'No search is running.'],
    [screenOf(watch(1, true)).progress.line, 'Primary search running…'],
    [screenOf(watch(2, false)).progress.line, 'Secondary search running (started elsewhere)…'],
    [screenOf(watch(2, true, true)).progress.line, 'Stopping after the probe under way…'],
    [screens.finishText({ how: 'ended', type: 1, own: true, took: '0:26', percent: 100, count: 10, outcome: '' }),
      'Primary search finished after 0:26: 10 devices found.'],
    [screens.finishText({ how: 'stopped', type: 2, own: true, took: '0:05', percent: 42.9, count: 1, outcome: '' }),
      'Secondary search stopped at 42 % after 0:05: 1 device found.'],
    [screens.finishText({ how: 'ended', type: 1, own: false, took: '0:03', percent: 60, count: 0, outcome: '' }),
      'The search has ended: 0 devices found.'],
    [screens.finishText({ how: 'exited', type: 1, own: true, took: '0:03', percent: 60, count: 2, outcome: '' }),
      'The scan service has exited; the search is over: 2 devices found.'],
    // The service's record has the last word on how it ended.
    [screens.finishText({ how: 'ended', type: 1, own: true, took: '0:01', percent: 2, count: 0, outcome: 'failed',
      reason: 'no M-Bus line at /dev/mbus (...)' }), 'Primary search failed after 0:01: no M-Bus line at /dev/mbus (...).'],
    [screens.finishText({ how: 'ended', type: 2, own: false, took: '0:03', percent: 100, count: 11, outcome: 'incomplete',
      reason: '1 part of the address space could not be resolved' }),
      'Secondary search incomplete: 11 devices found; 1 part of the address space could not be resolved.'],
    [screens.finishText({ how: 'ended', type: 1, own: true, took: '0:04', percent: 30, count: 3, outcome: 'stopped',
      reason: 'a stop was requested' }), 'Primary search stopped after 0:04: a stop was requested; 3 devices found.'],
    [screens.finishText({ how: 'stopped', type: 2, own: true, took: '0:09', percent: 100, count: 12, outcome: 'complete' }),
      'Secondary search finished after 0:09: 12 devices found.'],
    [screens.finishText({ how: 'exited', type: 1, own: true, took: '0:26', percent: 96, count: 10, outcome: 'complete' }),
      'Primary search finished after 0:26: 10 devices found.'],
    [finds.summary({ rows: [{ primary_address: 1, collision: true }] }, {}), '1 device, 1 collision'],
    [finds.summary({ rows: [] }, { watching: true }), 'Nothing found yet.'],
    [finds.summary({ read: true, rows: [], note: 'there is no database yet' }, {}), 'No finds to show.'],
    [finds.summary({ read: true, rows: [] }, {}), 'No devices found.'],
    [screens.accessNote(everything), ''],
    [screens.accessNote(readOnly), 'This login may watch searches and their finds, but not start or stop them.'],
    [screenOf({ service: 'idle' }).service, 'Scan service not running (it is started when you search).'],
    [screenOf({ service: 'idle' }, readOnly).service,
      'Scan service not running (it is started when someone with the right to search starts one).'],
    [screenOf({ service: 'running' }).service, 'Scan service running; it exits by itself when idle.'],
    [screenOf({ service: 'starting' }).service, 'Starting the scan service…'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('the bar of a search that is over: full when it ran to its end, where it got to when stopped or failed', () => {
  const ended = (how, outcome, percent) => ({ how, outcome, percent, type: 1, own: true, took: '0:05', count: 1, reason: 'r' });
  const cases = [
    [ended('ended', 'complete', 96), ['done', 100, '100 %', 'took 0:05']],
    [ended('stopped', 'complete', 96), ['done', 100, '100 %', 'took 0:05'], 'a stop that came too late'],
    [ended('ended', 'incomplete', 100), ['incomplete', 100, '100 %', 'took 0:05']],
    [ended('stopped', 'stopped', 42.5), ['stopped', 42.5, '42 %', 'took 0:05']],
    [ended('ended', 'stopped', 42.5), ['stopped', 42.5, '42 %', 'took 0:05'], 'stopped elsewhere'],
    [ended('stopped', '', 42.5), ['stopped', 42.5, '42 %', 'took 0:05'], 'a service without records'],
    [ended('ended', 'failed', 3), ['failed', 3, '3 %', 'took 0:05']],
    [ended('exited', '', 60), ['done', 60, '60 %', 'took 0:05']],
    [{ ...ended('ended', 'complete', 100), own: false }, ['done', 100, '100 %', '']],
  ];
  for (const [e, want, label] of cases) {
    const p = screenOf({ ended: e }).progress;
    assert.deepEqual([p.phase, p.width, p.percent, p.elapsed], want, label || `${e.how} ${e.outcome}`);
  }
});

test("the rows of the search being watched are those after the earlier search's keys", () => {
  const rows = [{ id: 3 }, { id: 9 }, { id: 10 }, {}];
  assert.equal(finds.highestId(rows), 10);
  assert.equal(finds.highestId(undefined), 0);
  assert.deepEqual(finds.taken({ devices: rows }, 9).rows, [{ id: 10 }]);
  assert.deepEqual(finds.taken({ devices: rows }, 0).rows, [{ id: 3 }, { id: 9 }, { id: 10 }]);
  assert.deepEqual(finds.taken({}, 0), { read: true, rows: [], lastScan: null, database: '', note: '' });
  assert.equal(finds.taken({ devices: [], error: 'no database yet' }, 0).note, 'no database yet');
  assert.equal(finds.taken({ devices: [{ id: 1 }], error: 'late' }, 0).note, '', 'rows shown say enough');
});

test('the CSV carries no spreadsheet formula, and nothing else changes', () => {
  const row = secondary => ({ id: 1, primary_address: 5, secondary_address: secondary, collision: false });
  const cases = [
    ['=1+2', "'=1+2"],
    ['+SUM(A1)', "'+SUM(A1)"],
    ['-3', "'-3"],
    ['@cmd', "'@cmd"],
    ['\tx', "'\tx"],
    ['\rx', "\"'\rx\""],
    ['=HYPERLINK("a","b")', `"'=HYPERLINK(""a"",""b"")"`],
    ['12345601C5140007', '12345601C5140007'],
    ['a=b', 'a=b'],
    ['', ''],
  ];
  for (const [secondary, cell] of cases) {
    const line = finds.toCsv(finds.table([row(secondary)])).split('\r\n')[1];
    assert.equal(line, `5,${cell},,,,,,no`, JSON.stringify(secondary));
  }
  // Every text column, not only the address.
  const hostile = { id: 2, primary_address: 6, secondary_address: '12345601C5140007', identification: '-1',
    manufacturer: '@AB', version: 1, medium: '=cmd|x', medium_code: 7, collision: false };
  assert.equal(finds.toCsv(finds.table([hostile])).split('\r\n')[1], "6,12345601C5140007,'-1,'@AB,01,07,'=cmd|x,no");
});

test('the shared modules need nothing of LuCI but its base class, so the page can load them too', async () => {
  const { readdir, readFile } = await import('node:fs/promises');
  const { RaruLoad, SHARED } = await import('./modules.mjs');
  const names = (await readdir(SHARED)).filter(f => f.endsWith('.js'));
  assert.ok(names.length >= 6, names.join(' '));
  for (const name of names) {
    const source = await readFile(new URL(name, SHARED), 'utf8');
    for (const dep of RaruLoad.requires(source))
      assert.match(dep.name, /^(baseclass|raru_verive\.\w+)$/, `${name} requires ${dep.name}`);
    // LuCI's E(), _() and L exist only in LuCI's pages.
    const code = source.replace(/\/\/.*$/gm, '').replace(/'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`/g, "''");
    assert.doesNotMatch(code, /(^|[^\w.])(E|_|L)\s*[.(]/, name);
  }
});

test("the page's loader reads the required classes as LuCI does, and says what is wrong", async () => {
  const { RaruLoad } = await import('./modules.mjs');
  const cases = [
    ["'use strict';\n'require baseclass';\n'require raru_verive.logic as logic';\nreturn 1;",
      [{ name: 'baseclass', as: 'baseclass' }, { name: 'raru_verive.logic', as: 'logic' }]],
    ["// a comment first\n'use strict';\n\n'require raru_verive.luci.table';\n", [{ name: 'raru_verive.luci.table', as: 'raru_verive_luci_table' }]],
    ["'use strict';\nconst x = 1;\n'require raru_verive.logic';", []],
    ["'require a b';\n'require baseclass';", []],
    ["'use strict'\n'require baseclass'\nreturn 1;", [{ name: 'baseclass', as: 'baseclass' }]],
  ];
  for (const [source, want] of cases) assert.deepEqual(RaruLoad.requires(source), want, source);

  const files = {
    'raru_verive.a': "'use strict';\n'require baseclass';\n'require raru_verive.b as b';\nreturn baseclass.extend({ twice: n => b.double(n) });",
    'raru_verive.b': "'use strict';\n'require baseclass';\nreturn baseclass.extend({ double: n => 2 * n });",
    'raru_verive.loop': "'use strict';\n'require raru_verive.back';\nreturn null;",
    'raru_verive.back': "'use strict';\n'require raru_verive.loop';\nreturn null;",
    'raru_verive.plain': "'use strict';\nreturn { not: 'a class' };",
  };
  const load = RaruLoad.loader(async name => {
    if (!(name in files)) throw new Error(`${name} could not be loaded (HTTP 404).`);
    return { source: files[name], url: name };
  });
  assert.equal((await load('raru_verive.a')).twice(21), 42);
  assert.equal(await load('raru_verive.b'), await load('raru_verive.b'), 'each made once');
  await assert.rejects(load('raru_verive.loop'), /Circular dependency: raru_verive.loop <- raru_verive.back <- raru_verive.loop/);
  await assert.rejects(load('raru_verive.plain'), /raru_verive.plain does not return a class/);
  await assert.rejects(load('raru_verive.gone'), /raru_verive.gone could not be loaded \(HTTP 404\)/);
  assert.deepEqual(['raru_verive.logic', 'page.view'].map(RaruLoad.path), ['shared/logic.js', 'view.js']);
  assert.throws(() => RaruLoad.path('view.raru_verive.search'), /No module view.raru_verive.search for this page/);
});

// What the device search computes without a browser, shared by the page and
// the LuCI view (raru_verive/logic.js and finds.js): the checks before a
// search is sent, the progress texts, the words for how a search ended, the
// cells of a found row, the marked rows, sorting, the CSV and JSON exports,
// the line under the table, the ACL test and the reading of JSON-RPC
// replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { modules } from './modules.mjs';

const [L, F] = await modules('logic', 'finds');

test('primary ranges are checked as the service checks them', () => {
  const cases = [
    [['0', '250'], { ok: true, first: 0, last: 250 }],
    [[' 7 ', '7'], { ok: true, first: 7, last: 7 }],
    [['0', '0'], { ok: true, first: 0, last: 0 }],
    [['21', '20'], /first address \(21\) must not be above the last \(20\)/],
    [['0', '251'], /last address must be a whole number from 0 to 250; "251"/],
    [['-1', '5'], /first address must be a whole number/],
    [['1e2', '200'], /first address must be a whole number/],
    [['0x10', '20'], /first address must be a whole number/],
    [['4294967296', '5'], /first address must be a whole number/],
    [['', '5'], /Enter the first address/],
    [['3', ' '], /Enter the last address/],
  ];
  for (const [[first, last], want] of cases) {
    const got = L.checkRange(first, last);
    if (want instanceof RegExp) {
      assert.equal(got.ok, false, `${first}..${last}`);
      assert.match(got.message, want);
    } else {
      assert.deepEqual(got, want, `${first}..${last}`);
    }
  }
  assert.equal(L.checkRange('0', '251').field, 'last');
  assert.equal(L.checkRange('9', '3').field, 'first');
});

test('masks are 16 hexadecimal characters, F wild, empty means the whole bus', () => {
  const cases = [
    ['', { ok: true, mask: 'FFFFFFFFFFFFFFFF' }],
    ['  ', { ok: true, mask: 'FFFFFFFFFFFFFFFF' }],
    ['12345678ffffffff', { ok: true, mask: '12345678FFFFFFFF' }],
    [' 0123456789ABCDEF ', { ok: true, mask: '0123456789ABCDEF' }],
    ['FFFFFFFFFFFFFFF', /16 characters; this one has 15/],
    ['FFFFFFFFFFFFFFFFF', /16 characters; this one has 17/],
    ['12345678FFFFFFFG', /"G" is not a hexadecimal digit/],
    ['1234 678FFFFFFFF', /" " is not a hexadecimal digit/],
    ['12*45678FFFFFFFF', /"\*" is not a hexadecimal digit/],
  ];
  for (const [text, want] of cases) {
    const got = L.checkMask(text);
    if (want instanceof RegExp) {
      assert.equal(got.ok, false, text);
      assert.match(got.message, want);
    } else {
      assert.deepEqual(got, want, text);
    }
  }
  assert.equal(L.maskReportsProgress('FFFFFFFFFFFFFFFF'), true);
  assert.equal(L.maskReportsProgress('12FFFFFFFFFFFFFF'), false);
});

test('progress, time elapsed and time left', () => {
  const t0 = 1_000_000;
  const cases = [
    [{ percent: 0, now: t0, since: t0 }, { percent: '0 %', width: 0, elapsed: '0:00 elapsed', left: 'estimating the time left' }],
    [{ percent: 40, now: t0 + 20_000, since: t0 }, { percent: '40 %', width: 40, elapsed: '0:20 elapsed', left: 'about 0:30 left' }],
    [{ percent: 10.000000149011612, now: t0 + 5_000, since: t0 }, { percent: '10 %', width: 10.000000149011612, elapsed: '0:05 elapsed', left: 'about 0:45 left' }],
    [{ percent: 99.6, now: t0 + 61_000, since: t0 }, { percent: '99 %', width: 99.6, elapsed: '1:01 elapsed', left: 'about 0:01 left' }],
    [{ percent: 100, now: t0 + 3_000, since: t0 }, { percent: '100 %', width: 100, elapsed: '0:03 elapsed', left: 'finishing' }],
    [{ percent: 120, now: t0, since: t0 }, { percent: '100 %', width: 100, elapsed: '0:00 elapsed', left: 'finishing' }],
    [{ percent: 50, now: t0 + 500, since: t0 }, { percent: '50 %', width: 50, elapsed: '0:00 elapsed', left: 'estimating the time left' }],
    // A search someone else started: timed from the first look at it.
    [{ percent: 60, now: t0 + 10_000, since: t0, sincePercent: 40, own: false },
      { percent: '60 %', width: 60, elapsed: 'watched for 0:10', left: 'about 0:20 left' }],
    [{ percent: 40, now: t0 + 10_000, since: t0, sincePercent: 40, own: false },
      { percent: '40 %', width: 40, elapsed: 'watched for 0:10', left: 'estimating the time left' }],
    [{ percent: 0, now: t0 + 4_000, since: t0, reportsProgress: false },
      { percent: '0 %', width: 0, elapsed: '0:04 elapsed', left: 'no progress is reported for a mask whose first digit is fixed' }],
    // A secondary search reports a tenth once it has probed a digit of the
    // first position, before it narrows that digit's collisions: the time
    // left is estimated from the tenths done, never from the one under way.
    [{ percent: 10.000000149011612, now: t0 + 1_500, since: t0, secondary: true },
      { percent: '10 %', width: 10.000000149011612, elapsed: '0:01 elapsed', left: 'estimating the time left' }],
    [{ percent: 20, now: t0 + 4_000, since: t0, secondary: true },
      { percent: '20 %', width: 20, elapsed: '0:04 elapsed', left: 'about 0:36 left' }],
    [{ percent: 100, now: t0 + 9_000, since: t0, secondary: true },
      { percent: '100 %', width: 100, elapsed: '0:09 elapsed', left: 'about 0:01 left' }],
    [{ percent: 40, now: t0 + 3_000, since: t0, sincePercent: 40, own: false, secondary: true },
      { percent: '40 %', width: 40, elapsed: 'watched for 0:03', left: 'estimating the time left' }],
    [{ percent: 50, now: t0 + 3_000, since: t0, sincePercent: 40, own: false, secondary: true },
      { percent: '50 %', width: 50, elapsed: 'watched for 0:03', left: 'about 0:18 left' }],
  ];
  for (const [input, want] of cases) assert.deepEqual(L.progressTexts(input), want, JSON.stringify(input));
  assert.deepEqual([0, 999, 59_999, 600_000, 3_599_000, 3_600_000, 3_723_000, -5].map(L.duration),
    ['0:00', '0:00', '0:59', '10:00', '59:59', '1:00:00', '1:02:03', '0:00']);
});

// Rows as the plugin's found method gives them (the shape of mbus-scan --json list).
const primaryRow = (id, primary, collision = false) => ({
  id, primary_address: primary, secondary_address: '', identification: null, manufacturer: null,
  version: null, medium: null, medium_code: null, collision,
});
const secondaryRow = (id, primary, address, man, version, code, medium) => ({
  id, primary_address: primary, secondary_address: address, identification: address.slice(0, 8),
  manufacturer: man, version, medium, medium_code: code, collision: false,
});

test('the cells of a found row: version and medium in hexadecimal, as in the address', () => {
  assert.deepEqual(F.rowCells(primaryRow(1, 7, true)), {
    primary: '7', secondary: '–', identification: '–', manufacturer: '–', version: '–', medium: '–', collision: 'yes',
  });
  assert.deepEqual(F.rowCells(secondaryRow(2, 1, '12345601C5140007', 'EFE', 0, 7, 'water')), {
    primary: '1', secondary: '12345601C5140007', identification: '12345601', manufacturer: 'EFE', version: '00',
    medium: '07 water', collision: 'no',
  });
  const cases = [
    [secondaryRow(3, 250, '9988776677041416', 'ACW', 20, 0x16, 'cold water'), '14', '16 cold water'],
    [secondaryRow(4, 0, '201044812D2C1B04', 'KAM', 27, 4, 'heat (outlet)'), '1B', '04 heat (outlet)'],
    [secondaryRow(5, 12, '67000123496A8804', 'ZRI', 136, 4, 'heat (outlet)'), '88', '04 heat (outlet)'],
    [secondaryRow(6, 3, '00000001FFFFFFFF', 'ZZZ*', 255, 0xff, 'reserved'), 'FF', 'FF reserved'],
  ];
  for (const [row, version, medium] of cases) {
    const c = F.rowCells(row);
    assert.deepEqual([c.version, c.medium], [version, medium], row.secondary_address);
    // The version and medium digits of the secondary address itself.
    assert.equal(row.secondary_address.slice(12), `${version}${medium.slice(0, 2)}`);
  }
  assert.equal(F.rowCells({ ...primaryRow(5, 3), secondary_address: null }).secondary, '–');
});

// Two unconfigured meters at 0 and two at 7, as the demo bus has them.
const secondaryFinds = [
  secondaryRow(1, 0, '201044812D2C1B04', 'KAM', 27, 4, 'heat (outlet)'),
  secondaryRow(2, 1, '12345601C5140007', 'EFE', 0, 7, 'water'),
  secondaryRow(3, 7, '45120001B5151002', 'EMU', 16, 2, 'electricity'),
  secondaryRow(4, 0, '305578122D2C1B04', 'KAM', 27, 4, 'heat (outlet)'),
  secondaryRow(5, 7, '51000217B5151002', 'EMU', 16, 2, 'electricity'),
  secondaryRow(6, 253, '0003262942040202', 'ABB', 2, 2, 'electricity'),
  secondaryRow(7, 253, '7420091593150303', 'ELS', 3, 3, 'gas'),
];

test('primary addresses shared by meters a secondary search found stay marked', () => {
  assert.deepEqual(F.sharedPrimaries(secondaryFinds), [0, 7], 'not 253, which is no primary address');
  const marks = Object.fromEntries(F.table(secondaryFinds).map(i => [i.row.id, i.mark]));
  assert.deepEqual(marks, { 1: 'shared', 2: null, 3: 'shared', 4: 'shared', 5: 'shared', 6: null, 7: null });
  assert.deepEqual(F.table([primaryRow(1, 0, true), primaryRow(2, 1)]).map(i => i.mark), ['answered', null]);
  assert.deepEqual(F.sharedPrimaries([primaryRow(1, 0, true), primaryRow(2, 0)]), [], 'primary rows have no secondary address');
  assert.deepEqual(F.sharedPrimaries([]), []);
});

test('sorting the finds by a column', () => {
  const rows = [
    secondaryRow(1, 7, '45120001B5151002', 'EMU', 16, 2, 'electricity'),
    primaryRow(2, 0, true),
    secondaryRow(3, 1, '12345601C5140007', 'EFE', 0, 7, 'water'),
    secondaryRow(4, 0, '201044812D2C1B04', 'KAM', 27, 4, 'heat (outlet)'),
    primaryRow(5, 12),
  ];
  const ids = (key, descending = false) => F.table(rows, { key, descending }).map(i => i.row.id);
  assert.deepEqual(ids('primary'), [2, 4, 3, 1, 5], 'ties in the order of the finds');
  assert.deepEqual(ids('primary', true), [5, 1, 3, 2, 4]);
  assert.deepEqual(ids('secondary'), [3, 4, 1, 2, 5], 'rows without a secondary address last');
  assert.deepEqual(ids('manufacturer'), [3, 1, 4, 2, 5]);
  assert.deepEqual(ids('version'), [3, 1, 4, 2, 5], 'numbers in numeric order');
  assert.deepEqual(ids('medium'), [1, 4, 3, 2, 5]);
  assert.deepEqual(ids('collision'), [2, 4, 3, 1, 5]);
  assert.deepEqual(rows.map(r => r.id), [1, 2, 3, 4, 5], 'the rows themselves stay as they were');
  assert.deepEqual(F.table(secondaryFinds, { key: 'collision' }).map(i => i.row.id), [1, 4, 3, 5, 2, 6, 7],
    'shared addresses count as collisions');
});

const header = 'primary_address,secondary_address,identification,manufacturer,version,medium_code,medium,collision';

test('the CSV export says what the screen says', () => {
  const rows = [primaryRow(1, 0, true), secondaryRow(2, 1, '12345601C5140007', 'EFE', 0, 7, 'water'),
    secondaryRow(3, 0, '201044812D2C1B04', 'KAM', 27, 4, 'heat (outlet)'),
    secondaryRow(4, 250, '9988776677041416', 'ACW', 20, 0x16, 'cold water')];
  assert.equal(F.toCsv(F.table(rows)),
    `${header}\r\n` +
    '0,,,,,,,yes\r\n' +
    '0,201044812D2C1B04,20104481,KAM,1B,04,heat (outlet),no\r\n' +
    '1,12345601C5140007,12345601,EFE,00,07,water,no\r\n' +
    '250,9988776677041416,99887766,ACW,14,16,cold water,no\r\n');
  // Each cell as the table shows it, in its order.
  for (const [key, descending] of [['primary', false], ['version', true], ['collision', false]]) {
    const items = F.table(secondaryFinds, { key, descending });
    const lines = F.toCsv(items).split('\r\n').slice(1, -1);
    assert.deepEqual(lines, items.map(({ cells: c }) => [c.primary, c.secondary, c.identification, c.manufacturer,
      c.version, ...c.medium.split(/ (.*)/).slice(0, 2), c.collision].join(',')), key);
  }
  assert.deepEqual(F.toCsv(F.table(secondaryFinds)).split('\r\n').slice(1, -1).map(l => l.split(',').pop()),
    ['yes', 'yes', 'no', 'yes', 'yes', 'no', 'no'], 'shared primary addresses are collisions in the CSV too');
  // Fields with a separator, a quote or a line break are quoted.
  const odd = { ...secondaryRow(4, 2, '12345601C5140007', 'A"B', 1, 9, 'a, b\nc'), collision: false };
  assert.equal(F.toCsv(F.table([odd])).split('\r\n')[1], '2,12345601C5140007,12345601,"A""B",01,09,"a, b\nc",no');
  assert.equal(F.toCsv([]), `${header}\r\n`);
});

test('the JSON export keeps the rows as the plugin gave them, with the search they come from', () => {
  const last = { type: 2, mask: 'FFFFFFFFFFFFFFFF', outcome: 'complete', found: 7, started: 1798237691, ended: 1798237702 };
  const finds = { rows: secondaryFinds, lastScan: last, database: '/var/run/raru_verive/mbus_db' };
  const json = JSON.parse(F.toJson(finds, F.table(secondaryFinds, { key: 'primary', descending: true })));
  assert.equal(json.database, '/var/run/raru_verive/mbus_db');
  assert.deepEqual(json.last_scan, last);
  assert.deepEqual(json.devices.map(d => d.id), [6, 7, 3, 5, 2, 1, 4]);
  assert.deepEqual(json.devices[0], secondaryFinds[5], 'numbers stay numbers');
  assert.equal(F.fileName('csv', Date.UTC(2025, 11, 25, 23, 33, 5)), 'mbus-devices-20251225-233305.csv');
});

test('the line under the table: how many, what is marked, and which search produced them when', () => {
  const started = Date.UTC(2025, 11, 25, 23, 33, 5) / 1000;
  const secondary = { type: 2, mask: 'FFFFFFFFFFFFFFFF', outcome: 'complete', started, ended: started + 11 };
  const primary = { type: 1, addr_start: 0, addr_stop: 20, outcome: 'complete', started, ended: started + 86400 };
  const failed = { ...primary, outcome: 'failed', ended: started + 1 };
  const rows = [primaryRow(1, 0, true), primaryRow(2, 1), primaryRow(3, 7, true)];
  const cases = [
    [{ rows: secondaryFinds, lastScan: secondary }, { offset: 0 },
      '7 devices, primary addresses 0, 7 shared · secondary search under mask FFFFFFFFFFFFFFFF, 2025-12-25 23:33:05 to 23:33:16'],
    [{ rows: secondaryFinds.slice(0, 4), lastScan: secondary }, { offset: 60 },
      '4 devices, primary address 0 shared · secondary search under mask FFFFFFFFFFFFFFFF, 2025-12-26 00:33:05 to 00:33:16'],
    [{ rows, lastScan: primary }, { offset: -300 },
      '3 devices, 2 collisions · primary search of addresses 0 to 20, 2025-12-25 18:33:05 to 2025-12-26 18:33:05'],
    [{ rows: rows.slice(1, 2), lastScan: { ...primary, outcome: 'running', ended: 0 } }, { offset: 0 },
      '1 device · primary search of addresses 0 to 20, started 2025-12-25 23:33:05'],
    [{ rows, lastScan: null }, { offset: 0 }, '3 devices, 2 collisions'],
    [{ rows, lastScan: primary }, { offset: 0, watching: true }, '3 devices, 2 collisions'],
    [{ rows: [], lastScan: primary }, { offset: 0, watching: true }, 'Nothing found yet.'],
    [{ rows: [], lastScan: null }, { offset: 0 }, '', 'before found has answered'],
    [{ read: true, rows: [], lastScan: failed }, { offset: 0 }, 'No finds: the search failed.'],
    [{ read: true, rows: [], lastScan: { ...primary, outcome: 'stopped' } }, { offset: 0 }, 'No finds: the search was stopped.'],
    [{ read: true, rows: [], lastScan: { ...primary, outcome: 'incomplete' } }, { offset: 0 }, 'No finds: the search is incomplete.'],
    [{ read: true, rows: [], lastScan: null, note: 'there is no database yet' }, { offset: 0 }, 'No finds to show.'],
    [{ read: true, rows: [], lastScan: primary }, { offset: 0 }, 'No devices found.'],
  ];
  for (const [finds, how, want] of cases) assert.equal(F.summary(finds, how), want);
  for (const [, , want] of cases) assert.doesNotMatch(want, /mbus_db/, 'the database path is not what the table is');
});

test('what the session ACL allows', () => {
  const write = { 'raru_verive.devices': ['found', 'start_service'], 'raru_verive.scan': ['status', 'start_primary', 'start_secondary', 'stop'] };
  const read = { 'raru_verive.devices': ['found'], 'raru_verive.scan': ['status'] };
  const all = { '*': ['*'] };
  const cases = [
    [write, 'raru_verive.scan', 'start_primary', true],
    [write, 'raru_verive.devices', 'start_service', true],
    [read, 'raru_verive.scan', 'status', true],
    [read, 'raru_verive.scan', 'start_primary', false],
    [read, 'raru_verive.devices', 'start_service', false],
    [read, 'raru_verive.scanner', 'status', false],
    [all, 'raru_verive.scan', 'stop', true],
    [{ 'raru_verive.*': ['st*'] }, 'raru_verive.scan', 'stop', true],
    [{ 'raru_verive.*': ['st*'] }, 'raru_verive.scan', 'start_primary', true],
    [{ 'raru_verive.*': ['st*'] }, 'raru_verive.devices', 'found', false],
    [{ 'raru.verive': ['status'] }, 'raruXverive', 'status', false],
    [{ 'raru_verive.scan': 'status' }, 'raru_verive.scan', 'status', false],
    [undefined, 'raru_verive.scan', 'status', false],
  ];
  for (const [acl, object, method, want] of cases)
    assert.equal(L.allows(acl, object, method), want, `${JSON.stringify(acl)} ${object}.${method}`);
});

test('reading the replies of /ubus', () => {
  const cases = [
    [{ jsonrpc: '2.0', id: 1, result: [0, { scan_type: 1, scan_progress: 40 }] }, { kind: 'ok', data: { scan_type: 1, scan_progress: 40 } }],
    [{ jsonrpc: '2.0', id: 1, result: [0] }, { kind: 'ok', data: {} }],
    [{ jsonrpc: '2.0', id: 1, result: [6] }, { kind: 'status', status: 6, text: 'Permission denied' }],
    [{ jsonrpc: '2.0', id: 1, result: [4] }, { kind: 'status', status: 4, text: 'Not found' }],
    [{ jsonrpc: '2.0', id: 1, result: [42] }, { kind: 'status', status: 42, text: 'status 42' }],
    [{ jsonrpc: '2.0', id: 1, error: { code: -32000, message: 'Object not found' } }, { kind: 'missing' }],
    [{ jsonrpc: '2.0', id: 1, error: { code: -32002, message: 'Access denied' } }, { kind: 'denied' }],
    [{ jsonrpc: '2.0', id: 1, error: { code: -32001, message: 'Session not found' } }, { kind: 'denied' }],
    [{ jsonrpc: '2.0', id: 1, error: { code: -32003, message: 'ubus request timed out' } }, { kind: 'error', message: 'ubus request timed out (-32003)' }],
    [{ jsonrpc: '2.0', id: 1 }, { kind: 'error', message: 'The gateway sent a reply this page does not understand.' }],
    [null, { kind: 'error', message: 'The gateway sent a reply this page does not understand.' }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(L.readReply(reply), want, JSON.stringify(reply));
});

test('the words for how a search ended: a failure says why, never "0 devices found"', () => {
  const primary = { type: 1, addr_start: 0, addr_stop: 250, found: 0, unresolved_count: 0, unresolved: [] };
  const secondary = { type: 2, mask: 'FFFFFFFFFFFFFFFF', found: 12, unresolved_count: 0, unresolved: [] };
  const lost = 'the M-Bus line at /dev/mbus was lost during the scan (Failed to open \'/dev/mbus\': No such file or directory)';
  const cases = [
    [{ ...primary, outcome: 'complete', found: 1, reason: '' },
      ['complete', 'Search complete', 'Primary search of addresses 0 to 250: 1 device found.', []]],
    [{ ...secondary, outcome: 'complete', reason: '' },
      ['complete', 'Search complete', 'Secondary search under mask FFFFFFFFFFFFFFFF: 12 devices found.', []]],
    [{ ...primary, outcome: 'failed', reason: 'no M-Bus line at /dev/mbus (Failed to open \'/dev/mbus\': No such file or directory)' },
      ['failed', 'Search failed', 'Primary search of addresses 0 to 250: no M-Bus line at /dev/mbus (Failed to open \'/dev/mbus\': No such file or directory).', []]],
    [{ ...primary, outcome: 'failed', reason: 'the M-Bus line at /dev/mbus is locked by another process (Device \'/dev/mbus\' is locked by another process (waited 10000 ms))' },
      ['failed', 'Search failed', /: the M-Bus line at \/dev\/mbus is locked by another process \(/, []]],
    [{ ...primary, outcome: 'failed', found: 3, reason: lost },
      ['failed', 'Search failed', `Primary search of addresses 0 to 250: ${lost}. The 3 devices shown were stored before it failed.`, []]],
    [{ ...primary, outcome: 'failed', found: 5, not_stored: 10, reason: '10 of 15 finds could not be stored (database or disk is full)' },
      ['failed', 'Search failed', /: 10 of 15 finds could not be stored \(database or disk is full\)\. The 5 devices shown/, []]],
    [{ ...primary, outcome: 'stopped', found: 2, reason: 'a stop was requested' },
      ['stopped', 'Search stopped', 'Primary search of addresses 0 to 250: a stop was requested; 2 devices found until then.', []]],
    [{ ...secondary, outcome: 'incomplete', reason: '2 parts of the address space could not be resolved: 1234567FFFFFFFFF (answer without a long header) and 1 more',
      unresolved_count: 18, unresolved: [{ what: '1234567FFFFFFFFF', why: 'answer without a long header' }, { what: 'address 7', why: 'garbled' }] },
      ['incomplete', 'Search incomplete', /^Secondary search under mask FFFFFFFFFFFFFFFF: 2 parts .* 12 devices found; these parts could not be told apart:$/,
        ['1234567FFFFFFFFF: answer without a long header', 'address 7: garbled', 'and 16 more']]],
    [{ ...primary, outcome: 'running', reason: '' }, ['running', 'Search running', 'Primary search of addresses 0 to 250.', []]],
  ];
  for (const [last, [kind, title, detail, unresolved]] of cases) {
    const view = L.outcomeView(last);
    assert.equal(view.kind, kind, last.reason);
    assert.equal(view.title, title);
    if (detail instanceof RegExp) assert.match(view.detail, detail);
    else assert.equal(view.detail, detail);
    assert.deepEqual(view.unresolved, unresolved);
    if (kind === 'failed') assert.doesNotMatch(view.detail, /\b0 devices? found/);
  }
  assert.equal(L.outcomeView(null), null, 'an older service keeps no record');
  assert.equal(L.outcomeView({}), null);
});

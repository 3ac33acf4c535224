// The LuCI view's logic that needs no browser
// (openwrt/luci-app-raru-verive/.../raru_verive/search-logic.js), loaded the
// way LuCI loads a class file: its source as the body of a function that
// gets the required classes and returns the class. RaruLogic (web/logic.js)
// is a global, as the view's script element makes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
globalThis.RaruLogic = require('../../web/logic.js');

function luciClass(path, requires) {
  const source = readFileSync(new URL(path, import.meta.url), 'utf8');
  const factory = new Function('window', 'document', 'L', ...Object.keys(requires), source);
  const Class = factory({}, {}, {}, ...Object.values(requires));
  return new Class();
}
const baseclass = { extend: proto => Object.assign(function Class() {}, { prototype: proto }) };
const logic = luciClass('../../openwrt/luci-app-raru-verive/htdocs/luci-static/resources/raru_verive/search-logic.js',
  { baseclass });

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

test('the texts of a search, its end and the finds', () => {
  const cases = [
    [logic.stateText({ type: 1, own: true }), 'Primary search running…'],
    [logic.stateText({ type: 2, own: false }), 'Secondary search running (started elsewhere)…'],
    [logic.stateText({ type: 2, own: true, stopping: true }), 'Stopping after the probe under way…'],
    [logic.finishText({ how: 'ended', type: 1, own: true, took: '0:26', percent: 100, count: 10 }),
      'Primary search finished after 0:26: 10 devices found.'],
    [logic.finishText({ how: 'stopped', type: 2, own: true, took: '0:05', percent: 42.9, count: 1 }),
      'Secondary search stopped at 42 % after 0:05: 1 device found.'],
    [logic.finishText({ how: 'ended', type: 1, own: false, took: '0:03', percent: 60, count: 0 }),
      'The search has ended: 0 devices found.'],
    [logic.finishText({ how: 'exited', type: 1, own: true, took: '0:03', percent: 60, count: 2 }),
      'The scan service has exited; the search is over: 2 devices found.'],
    [logic.summaryText({ count: 6, collisions: 2, database: '/var/run/raru_verive/mbus_db' }),
      '6 devices, 2 collisions · /var/run/raru_verive/mbus_db'],
    [logic.summaryText({ count: 1, collisions: 1, database: '' }), '1 device, 1 collision'],
    [logic.summaryText({ count: 0, watching: true }), 'Nothing found yet.'],
    [logic.summaryText({ count: 0, note: 'there is no database yet' }), 'No finds to show.'],
    [logic.summaryText({ count: 0 }), 'No devices found.'],
    [logic.accessNote(true), ''],
    [logic.accessNote(false), 'This login may watch searches and their finds, but not start or stop them.'],
    [logic.serviceText(false, true), 'Scan service not running (it is started when you search).'],
    [logic.serviceText(false, false), 'Scan service not running (it is started when someone with the right to search starts one).'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("the rows of the search being watched are those after the earlier search's keys", () => {
  const rows = [{ id: 3 }, { id: 9 }, { id: 10 }, {}];
  assert.equal(logic.highestId(rows), 10);
  assert.equal(logic.highestId(undefined), 0);
  assert.deepEqual(logic.rowsAfter(rows, 9), [{ id: 10 }]);
  assert.deepEqual(logic.rowsAfter(rows, 0), [{ id: 3 }, { id: 9 }, { id: 10 }]);
  assert.deepEqual(logic.rowsAfter(undefined, 0), []);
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
    const line = logic.toCsv([row(secondary)]).split('\r\n')[1];
    assert.equal(line, `5,${cell},,,,,,no`, JSON.stringify(secondary));
  }
  const plain = [{ id: 1, primary_address: 0, secondary_address: '', collision: true, version: -1 }];
  assert.deepEqual(logic.csvSafe(plain), plain, 'numbers and other fields are left alone');
  assert.equal(logic.toCsv([]).split('\r\n')[0], RaruLogic.toCsv([]).split('\r\n')[0], 'the same header');
});

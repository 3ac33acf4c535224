// The shared state of the device search and what changes it
// (raru_verive/state.js, follow.js, calls.js, screen.js), driven in node as
// the page and the LuCI view drive it, against a scripted gateway: a
// search from its start to its outcome, a failed one, a stop, the service
// started on demand, an ended session, a refused start, a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { modules } from './modules.mjs';

const [search, screens, calls, logic] = await modules('state', 'screen', 'calls', 'logic');

const everything = { status: true, found: true, scanFound: true, startPrimary: true, startSecondary: true, stop: true, startService: true };
const T0 = Date.UTC(2025, 11, 25, 23, 33, 5);

// A gateway whose scan goes through `steps` (one per status or found call
// of the service: the progress and the rows found by then) and then ends as
// `end` ({ outcome, reason }). onBus: whether raru_verive.scan is on the bus
// at first; liveFound: whether the service has found (an older one has not).
// The service's found and the plugin's serve the rows after `after` as
// theirs do: all of them when `after` is not one of the scan's keys.
function gateway({ steps = [], end = { outcome: 'complete', reason: '' }, onBus = true, oldRows = [], liveFound = true } = {}) {
  const g = { onBus, rows: oldRows.slice(), nextId: 100, last: null, scan: null, sent: [], args: [], clock: T0, notListed: 0 };
  const record = (type, args) => ({ type, ...args, outcome: 'running', reason: '', found: 0, started: g.clock / 1000, ended: 0 });
  const startScan = (type, args) => {
    if (g.scan) return { kind: 'ok', data: { error: logic.CODES.IN_PROGRESS, data: 'Scan is in progress' } };
    g.rows = [];
    g.scan = { type, steps: steps.slice(), percent: 0 };
    g.last = record(type, args);
    return { kind: 'ok', data: { error: 0, data: 'OK' } };
  };
  // Someone else's start at once after the scan followed has ended (the
  // clock a second on); `nextId` where its keys begin (a new database file
  // starts them anew).
  g.startElsewhere = (type, args, later, nextId = g.nextId) => {
    g.scan = null;
    g.clock += 1000;
    steps = later;
    g.nextId = nextId;
    startScan(type, args);
  };
  const advance = () => {
    if (g.scan && g.scan.steps.length) {
      const step = g.scan.steps.shift();
      g.scan.percent = step.percent;
      for (const r of step.rows || []) g.rows.push({ id: g.nextId++, ...r });
    } else if (g.scan) {
      Object.assign(g.last, end, { found: g.rows.length, ended: g.clock / 1000 });
      g.scan = null;
    }
    return { scan_type: g.scan ? g.scan.type : 0, scan_progress: g.scan ? g.scan.percent : 0, ...(g.last ? { last_scan: g.last } : {}) };
  };
  const after = a => (g.rows.some(r => r.id === a.after) ? a.after : 0);
  const handlers = {
    'raru_verive.scan.status': () => ({ kind: 'ok', data: advance() }),
    'raru_verive.scan.found': a => {
      if (liveFound === 'denied') return { kind: 'denied' };
      if (!liveFound) return { kind: 'status', status: 3, text: 'Method not found' };
      const status = advance();
      if (!g.last) return { kind: 'ok', data: status };
      const base = after(a), held = g.rows.length - g.notListed;
      return { kind: 'ok', data: { ...status, after: base, devices: g.rows.slice(0, held).filter(r => r.id > base), not_listed: g.notListed } };
    },
    'raru_verive.scan.start_primary': a => startScan(1, a),
    'raru_verive.scan.start_secondary': a => startScan(2, a),
    'raru_verive.scan.stop': () => {
      if (!g.scan) return { kind: 'ok', data: { error: logic.CODES.NOT_ACTIVE, data: 'Scanning process is not currently active' } };
      g.scan.steps = [{ percent: g.scan.percent }]; // the probe under way
      end = { outcome: 'stopped', reason: 'a stop was requested' };
      return { kind: 'ok', data: { error: 0, data: 'OK' } };
    },
    'raru_verive.devices.found': a => {
      if (g.dbError) return { kind: 'ok', data: { database: '/var/run/raru_verive/mbus_db', devices: [], error: g.dbError } };
      const base = after(a);
      return { kind: 'ok', data: { database: '/var/run/raru_verive/mbus_db', ...(a.after === undefined ? {} : { after: base }),
        devices: g.rows.filter(r => r.id > base), ...(g.last ? { last_scan: g.last } : {}) } };
    },
    'raru_verive.devices.start_service': () => { g.onBus = true; return { kind: 'ok', data: { started: true, message: 'started' } }; },
  };
  g.invoke = async (call, args) => {
    const name = `${call.object}.${call.method}`;
    g.sent.push(name);
    g.args.push([name, args]);
    if (g.gone) throw Object.assign(new Error('The session has ended.'), { gone: true });
    if (call.object === 'raru_verive.scan' && !g.onBus) return { kind: 'missing' };
    if (g.fails && g.fails[name] && g.fails[name]-- > 0) return { kind: 'error', message: 'The gateway could not be reached (no answer in time).' };
    return handlers[name](args);
  };
  return g;
}

// The app a front end gives the actions, with a poller whose rounds the
// test runs itself (`round()`), a clock one second further each round.
function appFor(g, access = everything) {
  let polled = null, stored = null;
  const app = {
    state: search.create(access), calls: calls.bind(g.invoke), now: () => g.clock,
    poller: { add: fn => { polled = fn; }, remove: () => { polled = null; } },
    saved: { get: () => stored, set: v => { stored = v; } },
    renders: 0, render: () => { app.renders++; app.seen.push(app.screen()); },
    gone: () => { app.wentAway = true; }, seen: [],
    screen: () => screens.screen(app.state, g.clock, 0),
    polling: () => !!polled,
    stored: () => stored,
    async round() { g.clock += 1000; await polled(); },
    async follow() { for (let n = 0; polled && n < 50; n++) await app.round(); },
  };
  return app;
}

const meter = (primary, address) => ({ primary_address: primary, secondary_address: address, identification: address.slice(0, 8),
  manufacturer: 'EMU', version: 16, medium: 'electricity', medium_code: 2, collision: false });

test('a secondary search from its start to its outcome: rows while it runs, then how it ended and which search it was', async () => {
  const g = gateway({ steps: [{ percent: 10, rows: [meter(7, '45120001B5151002')] }, { percent: 20 },
    { percent: 60, rows: [meter(7, '51000217B5151002')] }, { percent: 100 }] });
  const app = appFor(g);
  const c = search.check(app.state, 'secondary', { mask: ' ffffffffffffffff ' });
  assert.deepEqual(c, { ok: true, kind: 'secondary', mask: 'FFFFFFFFFFFFFFFF' });
  await search.start(app, c);
  assert.equal(app.polling(), true);
  assert.deepEqual(app.stored(), { type: 2, mask: 'FFFFFFFFFFFFFFFF', baseline: 0, since: T0 }, 'a reload follows it as its own');
  await app.follow();
  assert.equal(app.polling(), false, 'no polls once it is over');
  assert.equal(app.stored(), null);
  const during = app.seen.filter(s => s.searching);
  assert.ok(during.some(s => s.items.length === 1), 'a row while it ran');
  assert.ok(during.every(s => !s.outcome), 'no outcome while it runs');
  assert.deepEqual(during.map(s => [s.progress.percent, s.progress.left]).filter(([p], i, a) => i === a.findIndex(x => x[0] === p)),
    [['0 %', 'estimating the time left'], ['10 %', 'estimating the time left'], ['20 %', 'about 0:18 left'],
      ['60 %', 'about 0:03 left'], ['100 %', 'about 0:01 left']],
    'the time left only once a tenth is done');
  assert.ok(during.every(s => !s.enabled.startPrimary && !s.enabled.startSecondary && s.enabled.stop));
  const s = app.screen();
  assert.equal(s.progress.line, 'Secondary search finished after 0:05: 2 devices found.');
  assert.equal(s.progress.phase, 'done');
  assert.equal(s.progress.percent, '100 %');
  assert.deepEqual(s.outcome && [s.outcome.kind, s.outcome.detail], ['complete', 'Secondary search under mask FFFFFFFFFFFFFFFF: 2 devices found.']);
  assert.equal(s.summary, '2 devices, primary address 7 shared · secondary search under mask FFFFFFFFFFFFFFFF, 2025-12-25 23:33:05 to 23:33:10');
  assert.deepEqual(s.items.map(i => i.mark), ['shared', 'shared']);
  assert.equal(s.service, 'Scan service running; it exits by itself when idle.');
  assert.ok(s.enabled.startPrimary && s.enabled.startSecondary && !s.enabled.stop);
});

test('a search that fails is shown as failed with the reason, never as "0 devices found"', async () => {
  const reason = "no M-Bus line at /dev/mbus (Failed to open '/dev/mbus': No such file or directory)";
  const cases = [
    ['no line', [], 'Primary search failed after 0:01: no M-Bus line at /dev/mbus', 'No finds: the search failed.'],
    ['lost after two finds', [{ percent: 20, rows: [meter(1, '12345601C5140007'), meter(2, '12345602C5140007')] }],
      'Primary search failed after 0:02: no M-Bus line', '2 devices · primary search of addresses 0 to 5'],
  ];
  for (const [label, steps, line, summary] of cases) {
    const g = gateway({ steps, end: { outcome: 'failed', reason } });
    const app = appFor(g);
    await search.start(app, search.check(app.state, 'primary', { first: '0', last: '5' }));
    await app.follow();
    const s = app.screen();
    assert.ok(s.progress.line.startsWith(line), `${label}: ${s.progress.line}`);
    assert.equal(s.progress.phase, 'failed', label);
    assert.equal(s.outcome.kind, 'failed', label);
    assert.ok(s.summary.startsWith(summary), `${label}: ${s.summary}`);
    for (const seen of app.seen)
      assert.doesNotMatch(`${seen.progress.line} ${seen.summary}`, /\b0 devices found|No devices found/, label);
  }
});

test('a stop: the view waits for the probe under way, then says where it stopped', async () => {
  const g = gateway({ steps: [{ percent: 10, rows: [meter(1, '12345601C5140007')] }, { percent: 30 }, { percent: 50 }, { percent: 70 }] });
  const app = appFor(g);
  await search.start(app, search.check(app.state, 'primary', { first: '0', last: '250' }));
  await app.round();
  await app.round();
  await search.stop(app);
  assert.equal(app.screen().progress.line, 'Stopping after the probe under way…');
  assert.equal(app.screen().enabled.stop, false, 'no second stop');
  await app.follow();
  const s = app.screen();
  assert.equal(s.progress.line, 'Primary search stopped at 30 % after 0:04: 1 device found.');
  assert.deepEqual([s.progress.phase, s.progress.percent], ['stopped', '30 %']);
  assert.equal(s.outcome.kind, 'stopped');
  // Stopping a search that has just ended is no error.
  const late = appFor(gateway());
  late.state.watch = { type: 1, own: true, percent: 0, since: T0 };
  await search.stop(late);
  assert.equal(late.state.alert.text, '');
});

test('the service is started on demand, and only for a login that may', async () => {
  const cases = [
    ['may start it', everything, 'Scan service running; it exits by itself when idle.', '', true],
    ['may not', { ...everything, startService: false }, '',
      'The scan service is not running, and this login may not start it.', false],
  ];
  for (const [label, access, service, alert, started] of cases) {
    const g = gateway({ onBus: false, steps: [{ percent: 50 }] });
    const app = appFor(g, access);
    await search.start(app, search.check(app.state, 'primary', { first: '0', last: '3' }));
    assert.equal(app.seen.some(s => s.service === 'Starting the scan service…'), started, label);
    assert.equal(app.screen().service, service, label);
    assert.equal(app.screen().alert.text, alert, label);
    assert.equal(g.sent.includes('raru_verive.devices.start_service'), started, label);
  }
});

test('an ended session during a search goes back to the login; a refusal is said in the service\'s words', async () => {
  const g = gateway({ steps: [{ percent: 10 }, { percent: 20 }] });
  const app = appFor(g);
  await search.start(app, search.check(app.state, 'primary', { first: '0', last: '9' }));
  g.gone = true;
  await app.round();
  assert.equal(app.wentAway, true);
  assert.equal(app.polling(), false);

  // Someone else's search runs: the start is refused, and that search is followed.
  const busy = gateway({ steps: [{ percent: 40 }, { percent: 60 }, { percent: 80 }] });
  const other = appFor(busy);
  await busy.invoke(calls.CALLS.startPrimary, { addr_start: 0, addr_stop: 250 });
  await search.start(other, search.check(other.state, 'primary', { first: '0', last: '20' }));
  assert.equal(other.screen().alert.text, 'The service refused the search: Scan is in progress (code 12).');
  assert.equal(other.screen().progress.line, 'Primary search running (started elsewhere)…');
  await other.follow();
  assert.equal(other.screen().progress.line, 'The search has ended: 0 devices found.');
  assert.equal(other.screen().progress.elapsed, '', 'no time for a search it did not start');
});

test('a reload follows its own search as its own; a read-only login only watches', async () => {
  const g = gateway({ steps: [{ percent: 10 }, { percent: 20 }, { percent: 30 }], oldRows: [{ id: 7, ...meter(3, '12345603C5140006') }] });
  const first = appFor(g);
  await search.start(first, search.check(first.state, 'primary', { first: '0', last: '250' }));
  const saved = first.stored();
  assert.equal(saved.baseline, 7, 'the rows of the search before are not this one\'s');
  const again = appFor(g);
  again.saved.set(saved);
  await search.refresh(again);
  assert.deepEqual([again.state.watch.own, again.state.watch.since, again.state.watch.baseline], [true, T0, 7]);

  const viewer = appFor(g, { ...everything, startPrimary: false, startSecondary: false, stop: false, startService: false });
  await search.refresh(viewer);
  const s = viewer.screen();
  assert.equal(s.progress.line, 'Primary search running (started elsewhere)…');
  assert.deepEqual([s.enabled.startPrimary, s.enabled.startSecondary, s.enabled.stop, s.readOnly], [false, false, false, true]);
  assert.equal(s.accessNote, 'This login may watch searches and their finds, but not start or stop them.');
});

test('bad input is refused before anything is sent', async () => {
  const g = gateway();
  const app = appFor(g);
  const cases = [
    ['primary', { first: '21', last: '20' }, 'first', /must not be above the last/],
    ['primary', { first: '0', last: '251' }, 'last', /last address must be a whole number/],
    ['secondary', { mask: '12345678FFFFFFFG' }, 'mask', /"G" is not a hexadecimal digit/],
  ];
  for (const [kind, values, field, message] of cases) {
    const c = search.check(app.state, kind, values);
    assert.deepEqual(c, { ok: false, field });
    assert.match(app.screen().errors[kind], message);
  }
  assert.deepEqual(g.sent, []);
  search.check(app.state, 'primary', { first: '1', last: '2' });
  assert.equal(app.screen().errors.primary, '', 'an accepted range clears the message');
});

// The calls sent from the start of the search on, as "object.method after".
const sentSince = (g, from) => g.args.slice(from).map(([name, a]) => (a && a.after !== undefined ? `${name} ${a.after}` : name));
const rowKeys = app => app.state.finds.rows.map(r => r.id);
const steps3 = [{ percent: 10, rows: [meter(1, '12345601C5140007')] }, { percent: 50, rows: [meter(2, '12345602C5140007'), meter(3, '12345603C5140007')] }, { percent: 90 }];

test('while a search runs each poll asks only the service\'s found for the rows after the last held; the plugin once at the end', async () => {
  const g = gateway({ steps: steps3 });
  const app = appFor(g);
  await search.start(app, search.check(app.state, 'primary', { first: '0', last: '9' }));
  const from = g.args.length;
  await app.follow();
  assert.deepEqual(sentSince(g, from), [
    'raru_verive.scan.found 0', 'raru_verive.scan.found 100', 'raru_verive.scan.found 102',
    'raru_verive.scan.found 102', 'raru_verive.devices.found 102',
  ]);
  assert.deepEqual(rowKeys(app), [100, 101, 102], 'each row once');
  assert.equal(app.state.finds.database, '/var/run/raru_verive/mbus_db', 'the database from the plugin at the end');
  assert.equal(app.screen().progress.line, 'Primary search finished after 0:04: 3 devices found.');
});

// An older service (no found), a login whose ACL lacks it, one that was
// taken to have it but is refused (LuCI's view does not read its ACL):
// status and the plugin's found with the key held, as before.
test('without the service\'s found, status and the plugin\'s found with after: the same rows and end', async () => {
  const cases = [
    ['an older service', { liveFound: false }, everything],
    ['a login without it', {}, { ...everything, scanFound: false }],
    ['a login refused it', { liveFound: 'denied' }, everything],
  ];
  for (const [label, options, access] of cases) {
    const g = gateway({ steps: steps3, ...options });
    const app = appFor(g, access);
    await search.start(app, search.check(app.state, 'primary', { first: '0', last: '9' }));
    const from = g.args.length;
    await app.follow();
    const sent = sentSince(g, from).filter(c => !c.startsWith('raru_verive.scan.found'));
    assert.deepEqual(sent.filter(c => c.startsWith('raru_verive.devices.found')).slice(0, 4),
      ['raru_verive.devices.found 0', 'raru_verive.devices.found 100', 'raru_verive.devices.found 102', 'raru_verive.devices.found 102'], label);
    assert.ok(sent.includes('raru_verive.scan.status'), label);
    assert.equal(sentSince(g, from).filter(c => c.startsWith('raru_verive.scan.found')).length, access.scanFound ? 1 : 0,
      `${label}: the service's found asked at most once`);
    assert.deepEqual(rowKeys(app), [100, 101, 102], label);
    assert.equal(app.screen().progress.line, 'Primary search finished after 0:04: 3 devices found.', label);
  }
});

// The rows held stop being the search's: the service says its rows do not
// follow the key (its rows were made anew), or another search started in
// between (its keys follow on, or start anew with a new database file so
// that the key held seems to be one of its own).
test('rows that do not follow the key held start over, and so does a new search started elsewhere', async () => {
  const later = [{ percent: 20, rows: [meter(9, '99887766C5140016')] }, { percent: 60 }];
  const cases = [
    ['the service gave all rows again', g => { g.rows = g.rows.map(r => ({ ...r, id: r.id + 50 })); g.nextId += 50; }, [150, 151, 152], 'Primary search finished'],
    ['a new search, keys on', g => g.startElsewhere(2, { mask: 'FFFFFFFFFFFFFFFF' }, later), [103], 'The search has ended: 1 device found.'],
    ['a new search, keys anew', g => g.startElsewhere(2, { mask: 'FFFFFFFFFFFFFFFF' }, [{ percent: 20, rows: [meter(9, '99887766C5140016'), meter(4, '12345604C5140007'), meter(5, '12345605C5140007')] }, { percent: 60 }], 100),
      [100, 101, 102], 'The search has ended: 3 devices found.'],
  ];
  for (const [label, change, keys, line] of cases) {
    const g = gateway({ steps: [...steps3.slice(0, 2), { percent: 70 }, { percent: 80 }] });
    const app = appFor(g);
    await search.start(app, search.check(app.state, 'primary', { first: '0', last: '9' }));
    await app.round();
    await app.round();
    assert.deepEqual(rowKeys(app), [100, 101, 102], label);
    change(g);
    await app.round();
    assert.deepEqual(rowKeys(app), keys, `${label}: at once`);
    await app.follow();
    assert.deepEqual(rowKeys(app), keys, label);
    assert.ok(app.screen().progress.line.startsWith(line), `${label}: ${app.screen().progress.line}`);
    assert.ok(app.seen.every(s => s.items.length <= 3), `${label}: no row shown twice, none of two searches together`);
  }
});

test('a page opened during a search shows all its rows: the table from the plugin, then the service\'s rows after it', async () => {
  const g = gateway({ steps: [steps3[0], { percent: 20 }, ...steps3.slice(1)], oldRows: [{ id: 7, ...meter(3, '12345603C5140006') }] });
  await g.invoke(calls.CALLS.startPrimary, { addr_start: 0, addr_stop: 9 });
  await g.invoke(calls.CALLS.status, {}); // the first row is stored
  const app = appFor(g);
  const from = g.args.length;
  await search.refresh(app);
  assert.deepEqual(rowKeys(app), [100]);
  await app.follow();
  assert.deepEqual(sentSince(g, from).slice(0, 3), ['raru_verive.scan.status', 'raru_verive.devices.found', 'raru_verive.scan.found 100']);
  assert.deepEqual(rowKeys(app), [100, 101, 102]);
  assert.equal(app.screen().progress.line, 'The search has ended: 3 devices found.');
});

// A failed call is said and the rows shown stay; a failed read of the
// table at the end is said, never shown as no finds.
test('failures while following keep the rows and say what failed', async () => {
  const g = gateway({ steps: steps3 });
  const app = appFor(g);
  await search.start(app, search.check(app.state, 'primary', { first: '0', last: '9' }));
  await app.round();
  g.fails = { 'raru_verive.scan.found': 1 };
  await app.round();
  assert.equal(app.screen().alert.text, 'The gateway could not be reached (no answer in time). Still trying…');
  assert.deepEqual(rowKeys(app), [100]);
  g.dbError = 'the database /var/run/raru_verive/mbus_db could not be opened (disk I/O error)';
  await app.follow();
  assert.deepEqual(rowKeys(app), [100, 101, 102]);
  assert.equal(app.screen().alert.text, 'The finds could not be read from the database (the database /var/run/raru_verive/mbus_db ' +
    'could not be opened (disk I/O error)); the table shows the 3 rows seen during the search.');
  assert.equal(app.screen().summary.startsWith('3 devices'), true, app.screen().summary);

  // Rows the service no longer holds come from the plugin, after the last it listed.
  const full = gateway({ steps: steps3 });
  const many = appFor(full);
  await search.start(many, search.check(many.state, 'primary', { first: '0', last: '9' }));
  await many.round();
  full.notListed = 1;
  const from = full.args.length;
  await many.round();
  assert.deepEqual(sentSince(full, from), ['raru_verive.scan.found 100', 'raru_verive.devices.found 101']);
  assert.deepEqual(rowKeys(many), [100, 101, 102]);
});

// The device-search page in a real browser, used as a person uses it, on the
// real web stack: OpenWrt's ubusd, rpcd and uhttpd, the rpcd plugin, the scan
// service started on demand, mbus-sim with the demo bus. Runs inside
// tools/sandbox (tools/demo-bus/web-stack sets the gateway up).
//
// Environment: RARU_BIN_DIR, RARU_SOURCE_DIR, RARU_OPENWRT_PREFIX; with
// RARU_WEB_SCREENSHOT_DIR set, the screenshots of a finished search go there
// (the README's are docs/web-search.png and docs/web-search-phone.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { renameSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { launch, CHROMIUM } from './browser.mjs';
import { HOSTILE, csvAsShown, downloads, logPluginCalls, searchTimes, startStack, startElsewhere, storeHostile, ubusTool, until } from './stack.mjs';

const bin = process.env.RARU_BIN_DIR;
const src = process.env.RARU_SOURCE_DIR;
const prefix = process.env.RARU_OPENWRT_PREFIX;
const skip = why => { console.log(`skipped: ${why}`); process.exit(77); };
if (!bin || !src || !prefix) skip('RARU_BIN_DIR, RARU_SOURCE_DIR and RARU_OPENWRT_PREFIX are needed');
if (process.env.RARU_SANDBOX !== '1') skip('runs only inside tools/sandbox');
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian's chromium package)`);

// The ubus tool of the prefix, as root on the gateway's shell.
const ubus = ubusTool(prefix);
let stack, url, serviceStart, browser, page;
const started = Date.now();

const serviceOnBus = async () => (await ubus('list', 'raru_verive.scan')).ok;

// Records what the progress card and the table show, at every change, so
// that a test can tell what was on the screen while the search ran.
const record = () => page.eval(`(() => {
  window.__seen = [];
  const note = () => window.__seen.push({
    t: Date.now(), state: document.getElementById('state').innerText,
    percent: document.getElementById('percent').innerText,
    elapsed: document.getElementById('elapsed').innerText, left: document.getElementById('left').innerText,
    service: document.getElementById('service').innerText,
    summary: document.getElementById('summary').innerText,
    rows: document.querySelectorAll('#rows tr').length,
    running: document.getElementById('progress-card').classList.contains('running'),
  });
  note();
  new MutationObserver(note).observe(document.getElementById('main-view'),
    { subtree: true, childList: true, characterData: true, attributes: true });
})()`);
const seen = () => page.eval('window.__seen');

// Prints the calls the page made while it watched a search, per second.
function report(from, watchFrom, watchTo) {
  const calls = page.requests.slice(from).filter(r => r.at >= watchFrom && r.at <= watchTo);
  const seconds = (watchTo - watchFrom) / 1000;
  const per = kind => (calls.filter(r => `${r.object}.${r.method}` === kind).length / seconds).toFixed(2);
  console.log(`# calls while a search was watched: ${(calls.length / seconds).toFixed(2)}/s ` +
    `(the service's found ${per('raru_verive.scan.found')}/s, status ${per('raru_verive.scan.status')}/s, ` +
    `the plugin's found ${per('raru_verive.devices.found')}/s) over ${seconds.toFixed(1)} s`);
}

// The calls the page sent from request `from` on, as "object.method".
const sentFrom = from => page.requests.slice(from).map(r => `${r.object}.${r.method}`);

const tableRows = () => page.eval(`[...document.querySelectorAll('#rows tr')].map(tr =>
  Object.fromEntries([...tr.cells].map(td => [td.dataset.label, td.innerText.trim()])))`);

const downloadsOf = () => downloads(browser, extension => page.click(`#download-${extension}`));

async function logIn(user, password) {
  await page.waitFor(`!document.getElementById('login-view').hidden`, 'the login form');
  await page.type('#login-user', user);
  await page.type('#login-password', password);
  await page.click('#login-submit');
}

async function loggedIn(user) {
  await page.waitFor(`!document.getElementById('main-view').hidden &&
    document.getElementById('who-name').innerText === ${JSON.stringify(user)}`, `the page of ${user}`);
}

async function setRange(first, last) {
  await page.click('#tab-primary');
  await page.type('#first', String(first));
  await page.type('#last', String(last));
}

const finished = (what = 'finished') => page.waitFor(
  `!document.getElementById('progress-card').classList.contains('running') &&
   document.getElementById('state').innerText.includes(${JSON.stringify(what)})`, `the search ${what}`);

before(async () => {
  ({ child: stack, url, serviceStart } = await startStack(`${src}/tools/demo-bus/web-stack`, bin, prefix,
    { RARU_SERVICE_IDLE: '2', RARU_WEB_UNPACED: '1' }));
  browser = await launch();
  page = await browser.newPage({ width: 1280, height: 900 });
  await page.goto(url);
});

after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    if (stack) stack.kill();
  }
  console.log(`# wall time of the page's tests: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('a wrong password is refused', async () => {
  await logIn('admin', 'not the password');
  await page.waitFor(`document.getElementById('login-message').innerText.includes('Wrong user name or password')`,
    'the refusal');
  assert.equal(await page.visible('#main-view'), false);
  assert.equal(await page.eval(`sessionStorage.length`), 0);
});

test('the service is started on demand when it is not running, and its idle exit is no error', async () => {
  assert.equal(await serviceOnBus(), false, 'the stack starts without the service');
  await logIn('admin', 'admin');
  await loggedIn('admin');
  await page.waitFor(`document.getElementById('service').innerText.includes('not running')`, 'the idle service');
  await record();
  await setRange(0, 3);
  await page.click('#start-primary');
  await finished();
  const states = await seen();
  assert.ok(states.some(s => s.service === 'Starting the scan service…'), 'the page said it starts the service');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '1', '2', '3']);
  // The service exits once idle; the page then just shows it idle.
  await until(async () => !(await serviceOnBus()), 'the idle exit of the service');
  await page.click('#refresh');
  await page.waitFor(`document.getElementById('service').innerText.includes('not running')`, 'the idle service');
  assert.equal(await page.visible('#alert'), false, 'no error shown');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '1', '2', '3'], 'the finds stay shown');
});

test('bad ranges and masks are refused before anything is sent', async () => {
  const cases = [
    ['primary', ['21', '20'], 'must not be above the last'],
    ['primary', ['0', '251'], 'last address must be a whole number from 0 to 250'],
    ['primary', ['-1', '5'], 'first address must be a whole number'],
    ['primary', ['', '5'], 'Enter the first address'],
    ['primary', ['1.5', '5'], 'first address must be a whole number'],
    ['secondary', 'FFFFFFFFFFFFFFF', 'has 16 characters; this one has 15'],
    ['secondary', '12345678FFFFFFFG', '"G" is not a hexadecimal digit'],
  ];
  const sent = page.requests.length;
  for (const [kind, input, message] of cases) {
    if (kind === 'primary') {
      await setRange(...input);
      await page.click('#start-primary');
      await page.waitFor(`document.getElementById('primary-error').innerText.includes(${JSON.stringify(message)})`, message);
    } else {
      await page.click('#tab-secondary');
      await page.type('#mask', input);
      await page.click('#start-secondary');
      await page.waitFor(`document.getElementById('secondary-error').innerText.includes(${JSON.stringify(message)})`, message);
    }
  }
  assert.equal(page.requests.length, sent, 'nothing was sent to the gateway');
  await page.type('#mask', 'FFFFFFFFFFFFFFFF');
});

test('a primary scan over 0 to 20: the progress moves, rows appear before it ends, collisions are shown', async () => {
  await record();
  await setRange(0, 20);
  const from = page.requests.length;
  const plugin = logPluginCalls();
  let watchFrom, watchTo;
  try {
    await page.click('#start-primary');
    await page.waitFor(`document.getElementById('progress-card').classList.contains('running')`, 'the search running');
    watchFrom = Date.now();
    await finished();
    watchTo = Date.now();
  } finally {
    plugin.restore();
  }
  // It is followed by the service's found alone, for the rows after the
  // last held; the plugin (a process each) before the start and once at the end.
  const sent = sentFrom(from);
  // The service may have gone idle since the last test: the page then
  // starts it and asks again, and the search follows the last start.
  const start = sent.lastIndexOf('raru_verive.scan.start_primary');
  assert.deepEqual([...new Set(sent.slice(start + 1, -1))], ['raru_verive.scan.found'], sent.join(' '));
  assert.equal(sent.at(-1), 'raru_verive.devices.found');
  const keys = page.requests.slice(from + start + 1).map(r => r.args.after);
  assert.ok(keys.every((k, i) => i === 0 || k >= keys[i - 1]) && keys.at(-1) > 0, `the keys asked after: ${keys}`);
  assert.deepEqual(plugin.calls().filter(([method]) => method === 'found'), [['found', {}], ['found', { after: keys.at(-1) }]]);
  const states = await seen();
  const percents = new Set(states.filter(s => s.running).map(s => parseInt(s.percent, 10))
    .filter(p => p > 0 && p < 100));
  assert.ok(percents.size >= 2, `the progress moved: ${[...percents].join(', ')}`);
  assert.ok(states.some(s => s.running && s.rows > 0), 'rows were shown while the search ran');
  assert.ok(states.some(s => s.running && /^\d+:\d\d elapsed$/.test(s.elapsed)), 'the time elapsed was shown');
  assert.ok(states.some(s => s.running && /^about \d+:\d\d left$/.test(s.left)), 'the time left was shown');

  const rows = await tableRows();
  assert.deepEqual(rows.map(r => r.Primary), ['0', '1', '2', '3', '7', '12']);
  assert.deepEqual(rows.filter(r => r.Collision === 'Collision').map(r => r.Primary), ['0', '7']);
  assert.equal(rows[0]['Secondary address'], '–', 'a primary scan reads no secondary address');
  assert.ok(await page.visible('#legend'));
  assert.match(await page.text('#legend'), /More than one meter answered at this primary address/);
  assert.match(await page.text('#state'), /Primary search finished after \d+:\d\d: 6 devices found/);
  // The table says which search produced it and when, not where it is kept.
  assert.equal(await page.text('#summary'), `6 devices, 2 collisions · primary search of addresses 0 to 20, ${await searchTimes(ubus, page)}`);

  // At most one request of each kind open at once, all along.
  report(from, watchFrom, watchTo);
  assert.equal(page.mostInFlight['raru_verive.scan.found'], 1);
  assert.equal(page.mostInFlight['raru_verive.devices.found'], 1);

  // Sorting by a column, and back.
  await page.click('#finds th[data-key="collision"] button');
  await page.waitFor(`document.querySelector('#finds th[data-key="collision"]').getAttribute('aria-sort') === 'ascending'`, 'the sort');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '7', '1', '2', '3', '12']);
  await page.click('#finds th[data-key="primary"] button');
  await page.click('#finds th[data-key="primary"] button');
  await page.waitFor(`document.querySelector('#finds th[data-key="primary"]').getAttribute('aria-sort') === 'descending'`, 'the sort');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['12', '7', '3', '2', '1', '0']);
  await page.click('#finds th[data-key="primary"] button');

  const before = page.requests.length;
  const files = await downloadsOf();
  assert.equal(page.requests.length, before, 'no request for a download');
  const csv = files.csv.split('\r\n');
  assert.equal(csv[0], 'primary_address,secondary_address,identification,manufacturer,version,medium_code,medium,collision');
  assert.deepEqual(csv.slice(1, -1).map(l => l.split(',')[0]), ['0', '1', '2', '3', '7', '12']);
  assert.equal(csv[1], '0,,,,,,,yes');
  const json = JSON.parse(files.json);
  assert.equal(json.last_scan.outcome, 'complete');
  assert.deepEqual(json.devices.map(d => [d.primary_address, d.collision]),
    [[0, true], [1, false], [2, false], [3, false], [7, true], [12, false]]);
});

test('a stop in the middle of a search', async () => {
  await setRange(0, 250);
  await page.click('#start-primary');
  await page.waitFor(`document.getElementById('progress-card').classList.contains('running') &&
    parseInt(document.getElementById('percent').innerText, 10) >= 2`, 'some progress');
  // On a phone the first finds show during the search without scrolling:
  // the new-search card, with nothing to start, makes way.
  await page.resize({ width: 390, height: 844, mobile: true, scale: 1 });
  await page.waitFor(`document.documentElement.clientWidth === 390 && document.querySelectorAll('#rows tr').length > 0`,
    'rows on the phone');
  await page.eval('window.scrollTo(0, 0)');
  assert.equal(await page.visible('#search-card'), false);
  const bottom = await page.eval(`document.querySelector('#rows tr').getBoundingClientRect().bottom`);
  assert.ok(bottom <= 844, `the first find ends ${bottom} px down a screen of 844`);
  await page.resize({ width: 1280, height: 900 });
  // A reload goes on watching the search as the page's own.
  await page.goto(url);
  await page.waitFor(`document.getElementById('state').innerText === 'Primary search running…' &&
    parseInt(document.getElementById('percent').innerText, 10) >= 5`, 'the search watched again');
  assert.match(await page.text('#elapsed'), /^\d+:\d\d elapsed$/);
  assert.equal(await page.eval(`document.getElementById('stop').disabled`), false);
  await page.click('#stop');
  await finished('stopped');
  const state = await page.text('#state');
  const at = Number(state.match(/stopped at (\d+) %/)[1]);
  assert.ok(at >= 5 && at < 100, state);
  const status = JSON.parse((await ubus('call', 'raru_verive.scan', 'status')).out);
  assert.equal(status.scan_type, 0, 'the service has no scan running');
  const rows = await tableRows();
  assert.ok(rows.length >= 6 && rows.length < 10, `the finds until the stop: ${rows.length}`);
  assert.equal(await page.eval(`document.getElementById('start-primary').disabled`), false);
});

test('a secondary scan: shared primary addresses marked, the time left once meaningful, the CSV as the screen', async () => {
  await page.click('#tab-secondary');
  await page.type('#mask', '');
  await record();
  const from = page.requests.length;
  await page.click('#start-secondary');
  await page.waitFor(`document.getElementById('progress-card').classList.contains('running')`, 'the search running');
  const watchFrom = Date.now();
  assert.equal(await page.eval(`document.getElementById('mask').value`), 'FFFFFFFFFFFFFFFF', 'an empty mask is the whole bus');
  await finished();
  report(from, watchFrom, Date.now());
  const rows = await tableRows();
  assert.equal(rows.length, 12);
  const water = rows.find(r => r['Secondary address'] === '12345601C5140007');
  assert.deepEqual(water, {
    Primary: '1', 'Secondary address': '12345601C5140007', Identification: '12345601',
    Manufacturer: 'EFE', Version: '00', Medium: '07 water', Collision: 'no',
  });
  // Version and medium in hexadecimal, as in the address and on the label.
  for (const r of rows) assert.equal(r['Secondary address'].slice(12), `${r.Version}${r.Medium.slice(0, 2)}`);
  assert.equal(rows.find(r => r.Identification === '99887766').Medium, '16 cold water');
  assert.match(await page.text('#state'), /Secondary search finished after \d+:\d\d: 12 devices found/);
  // The meters sharing primary addresses 0 and 7 stay marked, as after a primary search.
  assert.deepEqual(rows.filter(r => r.Collision === 'Collision').map(r => r.Primary), ['0', '0', '7', '7']);
  assert.equal(await page.visible('#legend-shared'), true);
  assert.equal(await page.text('#summary'),
    `12 devices, primary addresses 0, 7 shared · secondary search under mask FFFFFFFFFFFFFFFF, ${await searchTimes(ubus, page)}`);
  // The time left only once a tenth of the first digit is done.
  const states = (await seen()).filter(s => s.running);
  assert.ok(states.some(s => s.left === 'estimating the time left'), 'estimating at first');
  const early = states.filter(s => /^about/.test(s.left) && parseInt(s.percent, 10) < 20);
  assert.deepEqual(early, [], 'no time left before it means something');
  // The CSV says what the screen says, in its order.
  await page.click('#finds th[data-key="version"] button');
  const shown = await tableRows();
  const csv = (await downloadsOf()).csv.split('\r\n').slice(1, -1).map(l => csvAsShown(l, 'Collision'));
  assert.deepEqual(csv, shown);
  await page.click('#finds th[data-key="primary"] button');

  const dir = process.env.RARU_WEB_SCREENSHOT_DIR || '.';
  await page.eval('window.scrollTo(0, 0); document.activeElement.blur()');
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 0, y: 0 }); // no hover in the picture
  await page.waitFor('document.getAnimations().length === 0', 'the bar at rest');
  await page.screenshot(join(dir, 'web-search.png'));
  await page.resize({ width: 390, height: 844, mobile: true, scale: 1 });
  await page.waitFor(`document.documentElement.clientWidth === 390`, 'the phone width');
  assert.equal(await page.eval('document.documentElement.scrollWidth'), 390, 'nothing wider than a phone');
  await page.screenshot(join(dir, 'web-search-phone.png'));
  await page.resize({ width: 1280, height: 900 });
});

test('a search without its M-Bus line fails with the reason, never as "0 devices found"', async () => {
  renameSync('/dev/mbus', '/dev/mbus.away');
  try {
    await record();
    await setRange(0, 5);
    await page.click('#start-primary');
    await finished('failed');
    assert.match(await page.text('#state'),
      /^Primary search failed after \d+:\d\d: no M-Bus line at \/dev\/mbus \(.*No such file or directory\)\.$/);
    assert.equal(await page.visible('#outcome'), true, 'the outcome is shown above the table');
    assert.match(await page.text('#outcome'), /^Search failed\. Primary search of addresses 0 to 5: no M-Bus line at \/dev\/mbus/);
    assert.equal(await page.text('#summary'), 'No finds: the search failed.');
    assert.equal((await tableRows()).length, 0);
    const states = await seen();
    assert.ok(!states.some(s => /\b0 devices found|No devices found/.test(`${s.state} ${s.summary}`)),
      'never shown as an empty result');
    // A reload still says what the table comes from.
    await page.goto(url);
    await loggedIn('admin');
    await page.waitFor(`!document.getElementById('outcome').hidden &&
      document.getElementById('outcome').innerText.startsWith('Search failed.')`, 'the outcome after a reload');
  } finally {
    renameSync('/dev/mbus.away', '/dev/mbus');
  }
  // With the line back, the next search is complete and says so.
  await setRange(0, 3);
  await page.click('#start-primary');
  await finished();
  assert.match(await page.text('#outcome'), /^Search complete\. Primary search of addresses 0 to 3: 4 devices found\.$/);
  assert.equal((await page.eval(`document.getElementById('progress-card').className`)).includes('failed'), false);
});

test('a start is refused in the service\'s words while a scan runs', async () => {
  // Someone else starts a search the page does not know of yet.
  const other = await startElsewhere(ubus, 'start_primary', '{"addr_start":0,"addr_stop":250}');
  assert.match(other.out, /"error": 0/);
  await setRange(0, 20);
  await page.click('#start-primary');
  await page.waitFor(`document.getElementById('alert').innerText.includes('The service refused the search: Scan is in progress (code 12).')`,
    'the refusal');
  // The page then shows the search that runs, and may stop it.
  await page.waitFor(`document.getElementById('state').innerText.includes('started elsewhere')`, 'the running search');
  await page.waitFor(`!document.getElementById('stop').disabled`, 'the stop button');
  await page.click('#stop');
  await finished('stopped');
});

// A page opened during a search gets every row stored so far (the plugin's
// whole table once) and then only the rows after it from the service; a
// gap in which the search was replaced by another (started elsewhere)
// starts the rows over.
test('opened during a search, every row; a new search started elsewhere during a gap starts the rows over', async () => {
  const stored = async () => JSON.parse((await ubus('call', 'raru_verive.scan', 'found')).out).devices || [];
  const plugin = logPluginCalls();
  try {
    assert.match((await startElsewhere(ubus, 'start_primary', '{"addr_start":0,"addr_stop":250}')).out, /"error": 0/);
    await until(async () => (await stored()).length >= 3, 'three finds stored');
    const from = page.requests.length;
    await page.goto(url);
    await page.waitFor(`document.getElementById('state').innerText.includes('started elsewhere')`, 'the running search');
    const before = await stored();
    await page.waitFor(`document.querySelectorAll('#rows tr').length >= ${before.length}`, 'the rows stored before');
    const shown = (await tableRows()).map(r => r.Primary);
    assert.deepEqual(shown.slice(0, before.length), before.map(r => String(r.primary_address)), 'each row once, in order');
    assert.deepEqual(plugin.calls(), [['found', {}]], 'the plugin once, for the whole table');

    // A gap: the page's polls are held while its search is stopped and another begins.
    await page.hold();
    assert.match((await ubus('call', 'raru_verive.scan', 'stop')).out, /"error": 0/);
    await until(async () => JSON.parse((await ubus('call', 'raru_verive.scan', 'status')).out).last_scan.outcome === 'stopped',
      'the end of the stopped search');
    assert.match((await ubus('call', 'raru_verive.scan', 'start_primary', '{"addr_start":0,"addr_stop":3}')).out, /"error": 0/);
    await until(() => page.held.length > 0, 'a poll of the page in the gap');
    await page.release();
    await finished('ended');
    assert.equal(await page.text('#state'), 'The search has ended: 4 devices found.');
    assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '1', '2', '3'], 'only the rows of the new search');
    const sent = sentFrom(from).filter(k => k.startsWith('raru_verive.'));
    assert.deepEqual([...new Set(sent.slice(2, -1))], ['raru_verive.scan.found'], sent.join(' '));
    const last = Math.max(...(await stored()).map(r => r.id));
    assert.deepEqual(plugin.calls(), [['found', {}], ['found', { after: last }]], 'the plugin once more at the end');
  } finally {
    plugin.restore();
  }
});

test('a read-only login watches a search but is denied the start', async () => {
  const ended = await page.eval(`JSON.parse(sessionStorage.getItem('raru_verive.session')).sid`);
  await page.click('#logout');
  await page.waitFor(`document.getElementById('login-message').innerText.includes('You have logged out.')`, 'the logout');
  assert.equal(await page.eval('sessionStorage.length'), 0);
  // The logout ends the session at rpcd too, not only in the page.
  await until(async () => !(await ubus('call', 'session', 'list', JSON.stringify({ ubus_rpc_session: ended }))).ok,
    'the end of the session at rpcd');
  await logIn('viewer', 'viewer');
  await loggedIn('viewer');
  assert.deepEqual(await page.eval(`['start-primary', 'start-secondary', 'stop'].map(id => document.getElementById(id).disabled)`),
    [true, true, true]);
  assert.match(await page.text('#access-note'), /may watch searches and their finds, but not start or stop them/);

  assert.match((await startElsewhere(ubus, 'start_primary', '{"addr_start":0,"addr_stop":20}')).out, /"error": 0/);
  await record();
  await page.click('#refresh');
  await page.waitFor(`document.getElementById('state').innerText.includes('started elsewhere')`, 'the running search');
  assert.equal(await page.eval(`document.getElementById('stop').disabled`), true);
  await finished('ended');
  assert.ok((await seen()).some(s => s.running && s.rows > 0), 'the finds grew while it ran');
  assert.equal((await tableRows()).length, 6);

  // A start sent anyway is refused by rpcd, and the page says so.
  await page.eval(`document.getElementById('start-primary').disabled = false`);
  await page.click('#start-primary');
  await page.waitFor(`/may not start (a primary search|it)/.test(document.getElementById('alert').innerText)`,
    'the refusal');
  assert.match(await page.text('#alert'), /^(Access denied: this login may not start a primary search\.|The scan service is not running, and this login may not start it\.)$/);
});

test('hostile strings in the database are shown as text, and the CSV carries no formula', async () => {
  await until(async () => !(await serviceOnBus()), 'the idle exit of the service');
  storeHostile('/var/run/raru_verive/mbus_db');
  await page.click('#refresh');
  await page.waitFor(`document.querySelectorAll('#rows tr').length === ${6 + HOSTILE.length}`, 'the rows from the database');
  const shown = (await tableRows()).filter(r => Number(r.Primary) >= 200).map(r => r['Secondary address']);
  assert.deepEqual(shown, HOSTILE.map(([h]) => h));
  assert.equal(await page.eval(`document.querySelectorAll('#rows img, #rows script').length`), 0);
  assert.equal(await page.eval('window.__pwned'), undefined);
  const csv = (await downloadsOf()).csv.split('\r\n');
  HOSTILE.forEach(([, cell], i) => assert.ok(csv.includes(`${200 + i},${cell},,,,,,no`), csv.join('\n')));
});

test('an expired session leads back to the login with a message', async () => {
  await page.click('#logout');
  await logIn('admin', 'admin');
  await loggedIn('admin');
  await page.goto(url); // a reload keeps the session
  await loggedIn('admin');
  const sid = await page.eval(`JSON.parse(sessionStorage.getItem('raru_verive.session')).sid`);
  assert.ok((await ubus('call', 'session', 'destroy', JSON.stringify({ ubus_rpc_session: sid }))).ok);
  await page.click('#refresh');
  await page.waitFor(`!document.getElementById('login-view').hidden &&
    document.getElementById('login-message').innerText.includes('Your session has expired')`, 'the login form');
  assert.equal(await page.eval('sessionStorage.length'), 0);
});

// A service that ends at once is reported at once (the plugin is not told
// it started); one that runs but never shows on the bus after a bounded wait.
test('a service that does not come up is reported', async () => {
  await logIn('admin', 'admin');
  await loggedIn('admin');
  const script = readFileSync(serviceStart, 'utf8');
  const cases = [
    ['#!/bin/sh\nexit 1\n', 'The scan service could not be started: started ', 10000],
    ['#!/bin/sh\nexec sleep 40\n', 'The scan service did not come up within 10 s', 30000],
  ];
  try {
    for (const [body, alert, limit] of cases) {
      await until(async () => !(await serviceOnBus()), 'the idle exit of the service');
      writeFileSync(serviceStart, body);
      await setRange(0, 5);
      await page.click('#start-primary');
      await page.waitFor(`document.getElementById('alert').innerText.includes(${JSON.stringify(alert)})`,
        'the failure', limit);
      assert.equal(await page.eval(`document.getElementById('start-primary').disabled`), false, 'a new try is possible');
    }
  } finally {
    writeFileSync(serviceStart, script);
  }
});

test('the page threw no error', () => {
  assert.deepEqual(page.errors, []);
});

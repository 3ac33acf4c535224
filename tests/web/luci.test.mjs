// The device search inside LuCI in a real browser, used as a person uses it,
// on the real LuCI of OPENWRT_PREFIX/luci-root with OpenWrt's ubusd, LuCI's
// rpcd and uhttpd, the rpcd plugin, the scan service started on demand and
// mbus-sim with the demo bus. Runs inside tools/sandbox
// (tools/demo-bus/luci-stack sets the gateway up).
//
// Environment: RARU_BIN_DIR, RARU_SOURCE_DIR, RARU_OPENWRT_PREFIX; with
// RARU_WEB_SCREENSHOT_DIR set, the screenshots of a finished search go there
// (the README's are docs/luci-search.png and docs/luci-search-phone.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { launch, CHROMIUM } from './browser.mjs';
import { HOSTILE, csvAsShown, downloads, logPluginCalls, searchTimes, startStack, startElsewhere, storeHostile, ubusTool, until } from './stack.mjs';

const bin = process.env.RARU_BIN_DIR;
const src = process.env.RARU_SOURCE_DIR;
const prefix = process.env.RARU_OPENWRT_PREFIX;
const skip = why => { console.log(`skipped: ${why}`); process.exit(77); };
if (!bin || !src) skip('RARU_BIN_DIR and RARU_SOURCE_DIR are needed');
if (!prefix) skip("no OpenWrt prefix (OPENWRT_PREFIX): the LuCI browser tests need its LuCI root tree");
if (!existsSync(`${prefix}/luci-root/usr/share/ucode/luci/uhttpd.uc`))
  skip(`${prefix}/luci-root holds no LuCI (the prefix was built without LuCI's root tree)`);
if (process.env.RARU_SANDBOX !== '1') skip('runs only inside tools/sandbox');
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian's chromium package)`);

const ubus = ubusTool(prefix);
const DATABASE = '/var/run/raru_verive/mbus_db';
let stack, url, browser, page;
const started = Date.now();

const serviceOnBus = async () => (await ubus('list', 'raru_verive.scan')).ok;
// Whether the service runs a scan (a service gone idle runs none).
async function scanRunning() {
  const r = await ubus('call', 'raru_verive.scan', 'status');
  return r.ok && JSON.parse(r.out).scan_type !== 0;
}
const viewUrl = () => new URL('admin/services/raru_verive', url).href;
const running = () => page.eval(`!!document.querySelector('#raru-progress.running')`);
const disabled = ids => page.eval(`${JSON.stringify(ids)}.map(id => document.getElementById(id).disabled)`);
const tableRows = () => page.eval(`[...document.querySelectorAll('#raru-finds tr:not(.table-titles)')].map(tr =>
  Object.fromEntries([...tr.cells].map(td => [td.dataset.title, td.innerText.trim()])))`);

// LuCI's label is upper case on the screen: the Collision cell as a word.
const upperLabels = rows => rows.map(r => ({ ...r, Collision: r.Collision.toUpperCase() === 'COLLISION' ? 'COLLISION' : r.Collision }));

// Records what the progress section and the table show, at every change,
// so that a test can tell what was on the screen while the search ran.
const record = () => page.eval(`(() => {
  window.__seen = [];
  const text = id => document.getElementById(id).innerText;
  const note = () => window.__seen.push({
    t: Date.now(), state: text('raru-state'), percent: document.querySelector('#raru-progress .cbi-progressbar').title,
    elapsed: text('raru-elapsed'), left: text('raru-left'), service: text('raru-service'), summary: text('raru-summary'),
    rows: document.querySelectorAll('#raru-finds tr:not(.table-titles)').length,
    running: document.getElementById('raru-progress').classList.contains('running'),
  });
  note();
  new MutationObserver(note).observe(document.querySelector('.raru-search'),
    { subtree: true, childList: true, characterData: true, attributes: true });
})()`);
const seen = () => page.eval('window.__seen');

async function open(target) {
  await page.goto(target);
}

// LuCI's own login: the modal of its login page, sent as a form post.
async function luciLogin(user, password) {
  await page.waitFor(`!!document.querySelector('.modal #luci_password')`, "LuCI's login form");
  await page.type('#luci_username', user);
  await page.type('#luci_password', password);
  const loaded = page.event(m => m.method === 'Page.loadEventFired');
  await page.click('.modal .cbi-button-positive');
  await loaded;
}

async function luciLogout() {
  await page.click('#topmenu a[href$="/admin/logout"], #modemenu a[href$="/admin/logout"], a[href$="/admin/logout"]');
  await page.waitFor(`!!document.querySelector('.modal #luci_password')`, 'the login form after the logout');
}

// The view has loaded its first state (the service line says whether it runs).
const viewReady = () => page.waitFor(`!document.querySelector('#view > .spinning') &&
  document.getElementById('raru-service')?.innerText > ''`, 'the device search');

async function setRange(first, last) {
  await page.click('.cbi-tabmenu li[data-tab="primary"] a');
  await page.type('#widget\\.raru-first', String(first));
  await page.type('#widget\\.raru-last', String(last));
}

const finished = (what = 'finished') => page.waitFor(
  `!document.getElementById('raru-progress').classList.contains('running') &&
   document.getElementById('raru-state').innerText.includes(${JSON.stringify(what)})`, `the search ${what}`);

// luci-stack on a port another program holds, one that even answers like
// LuCI's login page: { code, out, err } of the stack, which must not say ready.
async function stackOnTakenPort() {
  const occupant = createServer((req, res) => {
    res.writeHead(403, { 'X-LuCI-Login-Required': 'yes' });
    res.end('not LuCI');
  });
  await new Promise(resolve => occupant.listen(0, '127.0.0.1', resolve));
  const port = occupant.address().port;
  const child = spawn(`${src}/tools/demo-bus/luci-stack`, [bin, prefix, String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { err += d; });
  const code = await new Promise(resolve => child.on('exit', resolve));
  await new Promise(resolve => occupant.close(resolve));
  return { code, out, err, port };
}
let takenPort;

before(async () => {
  // Before the stack comes up: the try leaves nothing running behind it.
  takenPort = await stackOnTakenPort();
  ({ child: stack, url } = await startStack(`${src}/tools/demo-bus/luci-stack`, bin, prefix,
    { RARU_SERVICE_IDLE: '2', RARU_WEB_UNPACED: '1' }));
  browser = await launch();
  page = await browser.newPage({ width: 1280, height: 900 });
  await open(url);
});

after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    if (stack) stack.kill();
  }
  console.log(`# wall time of the LuCI tests: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('the stack says ready only when its own uhttpd serves LuCI, not on a port taken by another program', () => {
  const { code, out, err, port } = takenPort;
  assert.equal(code, 1, err);
  assert.doesNotMatch(out, /^ready/m);
  assert.match(err, new RegExp(`uhttpd is not serving LuCI on 127\\.0\\.0\\.1:${port}`));
});

test("LuCI's login refuses a wrong password", async () => {
  await luciLogin('root', 'not the password');
  await page.waitFor(`document.querySelector('.modal')?.innerText.includes('Invalid username and/or password')`,
    'the refusal');
  const { cookies } = await page.send('Network.getCookies', { urls: [url] });
  assert.deepEqual(cookies.filter(c => c.name.startsWith('sysauth')), [], 'no session cookie');
});

test('root logs in through LuCI and finds the search under Services; the service is started on demand', async () => {
  await luciLogin('root', 'root');
  await page.waitFor(`[...document.querySelectorAll('#topmenu > li > a')].some(a => a.innerText.trim() === 'Services')`,
    'the menu');
  const entry = await page.eval(`[...document.querySelectorAll('#topmenu > li')]
    .filter(li => li.querySelector(':scope > a').innerText.trim() === 'Services')
    .flatMap(li => [...li.querySelectorAll('.dropdown-menu a')].map(a => [a.innerText.trim(), new URL(a.href).pathname]))`);
  assert.deepEqual(entry, [['M-Bus device search', '/cgi-bin/luci/admin/services/raru_verive']]);
  await page.click('#topmenu > li.dropdown > a.menu');
  const loaded = page.event(m => m.method === 'Page.loadEventFired');
  await page.click('#topmenu .dropdown-menu a[href$="/admin/services/raru_verive"]');
  await loaded;
  await viewReady();
  assert.equal(await page.eval(`document.querySelector('#view h2').innerText`), 'M-Bus device search');
  assert.match(await page.text('#raru-service'), /not running \(it is started when you search\)/);
  assert.equal(await page.visible('#raru-new .alert-message.notice'), false, 'no read-only note for root');

  assert.equal(await serviceOnBus(), false, 'the stack starts without the service');
  await record();
  await setRange(0, 3);
  await page.click('#raru-start-primary');
  await finished();
  assert.ok((await seen()).some(s => s.service === 'Starting the scan service…'), 'the view said it starts the service');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '1', '2', '3']);
});

test('bad ranges and masks are refused in the view before anything is sent', async () => {
  const cases = [
    ['primary', ['21', '20'], 'must not be above the last'],
    ['primary', ['0', '251'], 'last address must be a whole number from 0 to 250'],
    ['primary', ['', '5'], 'Enter the first address'],
    ['secondary', 'FFFFFFFFFFFFFFF', 'has 16 characters; this one has 15'],
    ['secondary', '12345678FFFFFFFG', '"G" is not a hexadecimal digit'],
  ];
  const posts = [];
  const listen = m => { if (m.method === 'Network.requestWillBeSent' && m.params.request.method === 'POST') posts.push(m); };
  browser.listeners.add(listen);
  try {
    for (const [kind, input, message] of cases) {
      if (kind === 'primary') {
        await setRange(...input);
      } else {
        await page.click('.cbi-tabmenu li[data-tab="secondary"] a');
        await page.type('#widget\\.raru-mask', input);
      }
      await page.click(`#raru-start-${kind}`);
      await page.waitFor(`[...document.querySelectorAll('#raru-new [role=alert]')].some(e => !e.hidden &&
        e.innerText.includes(${JSON.stringify(message)}))`, message);
    }
  } finally {
    browser.listeners.delete(listen);
  }
  assert.equal(posts.length, 0, 'nothing was sent to the gateway');
  await page.type('#widget\\.raru-mask', 'FFFFFFFFFFFFFFFF');
});

// LuCI polls once a second: a range of 31 addresses (about 3 s) shows the progress moving.
test('a primary search over 0 to 30: progress and time left move, rows appear before it ends, sorting, downloads', async () => {
  await record();
  await setRange(0, 30);
  const clicked = Date.now();
  const from = page.requests.length;
  const plugin = logPluginCalls();
  try {
    await page.click('#raru-start-primary');
    await page.waitFor(`document.getElementById('raru-progress').classList.contains('running')`, 'the search running');
    await finished();
  } finally {
    plugin.restore();
  }
  // Followed by the service's found alone; the plugin (a process each)
  // before the start and once at the end, for the rows after the last held.
  const sent = page.requests.slice(from).map(r => `${r.object}.${r.method}`).filter(k => k.startsWith('raru_verive.'));
  // The service may have gone idle since the last test: the view then
  // starts it and asks again, and the search follows the last start.
  const start = sent.lastIndexOf('raru_verive.scan.start_primary');
  assert.deepEqual([...new Set(sent.slice(start + 1, -1))], ['raru_verive.scan.found'], sent.join(' '));
  const keys = page.requests.slice(from).filter(r => r.object === 'raru_verive.scan' && r.method === 'found').map(r => r.args.after);
  assert.deepEqual(plugin.calls().filter(([method]) => method === 'found'), [['found', {}], ['found', { after: keys.at(-1) }]]);
  const states = await seen();
  const firstRow = states.find(s => s.running && s.rows > 0);
  if (firstRow) console.log(`# the first row was shown ${((firstRow.t - clicked) / 1000).toFixed(1)} s after the start`);
  const percents = new Set(states.filter(s => s.running).map(s => parseInt(s.percent, 10)).filter(p => p > 0 && p < 100));
  assert.ok(percents.size >= 2, `the progress moved: ${[...percents].join(', ')}`);
  assert.ok(states.some(s => s.running && s.rows > 0), 'rows were shown while the search ran');
  assert.ok(states.some(s => s.running && /^\d+:\d\d elapsed$/.test(s.elapsed)), 'the time elapsed was shown');
  assert.ok(states.some(s => s.running && /^about \d+:\d\d left$/.test(s.left)), 'the time left was shown');

  const rows = await tableRows();
  assert.deepEqual(rows.map(r => r.Primary), ['0', '1', '2', '3', '7', '12', '25']);
  assert.deepEqual(rows.filter(r => r.Collision === 'COLLISION' || r.Collision === 'Collision').map(r => r.Primary), ['0', '7']);
  assert.equal(rows[0]['Secondary address'], '–', 'a primary search reads no secondary address');
  assert.ok(await page.visible('#raru-legend'));
  assert.match(await page.text('#raru-state'), /Primary search finished after \d+:\d\d: 7 devices found/);
  // The table says which search produced it and when, not where it is kept.
  assert.equal(await page.text('#raru-summary'), `7 devices, 2 collisions · primary search of addresses 0 to 30, ${await searchTimes(ubus, page)}`);
  assert.match(await page.text('#raru-outcome'), /^Search complete\. Primary search of addresses 0 to 30: 7 devices found\.$/);

  // Sorting by a column, and back, with LuCI's sort marks on the titles.
  const sortBy = async (key, direction) => {
    await page.click(`#raru-finds th[data-key="${key}"]`);
    await page.waitFor(`document.querySelector('#raru-finds th[data-key="${key}"]').dataset.sortDirection === '${direction}'`,
      `the sort by ${key}`);
  };
  await sortBy('collision', 'asc');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['0', '7', '1', '2', '3', '12', '25']);
  await sortBy('primary', 'asc');
  await sortBy('primary', 'desc');
  assert.deepEqual((await tableRows()).map(r => r.Primary), ['25', '12', '7', '3', '2', '1', '0']);
  await sortBy('primary', 'asc');

  const files = await downloadsOf();
  const csv = files.csv.split('\r\n');
  assert.equal(csv[0], 'primary_address,secondary_address,identification,manufacturer,version,medium_code,medium,collision');
  assert.deepEqual(csv.slice(1, -1).map(l => l.split(',')[0]), ['0', '1', '2', '3', '7', '12', '25']);
  assert.equal(csv[1], '0,,,,,,,yes');
  assert.equal(JSON.parse(files.json).last_scan.outcome, 'complete');
  assert.deepEqual(JSON.parse(files.json).devices.map(d => [d.primary_address, d.collision]),
    [[0, true], [1, false], [2, false], [3, false], [7, true], [12, false], [25, false]]);
});

const downloadsOf = () => downloads(browser, extension => page.click(`#raru-${extension}`));

test('a stop in the middle of a search, after a reload of the view', async () => {
  await setRange(0, 250);
  await page.click('#raru-start-primary');
  await page.waitFor(`document.getElementById('raru-progress').classList.contains('running') &&
    parseInt(document.querySelector('#raru-progress .cbi-progressbar').title, 10) >= 2`, 'some progress');
  // On a phone the first finds show during the search without scrolling:
  // the new-search section, with nothing to start, makes way.
  await page.resize({ width: 390, height: 844, mobile: true, scale: 1 });
  await page.waitFor(`document.documentElement.clientWidth === 390 &&
    document.querySelectorAll('#raru-finds tr:not(.table-titles)').length > 0`, 'rows on the phone');
  await page.eval('window.scrollTo(0, 0)');
  assert.equal(await page.visible('#raru-new'), false);
  const bottom = await page.eval(`document.querySelector('#raru-finds tr:not(.table-titles)').getBoundingClientRect().bottom`);
  assert.ok(bottom <= 844, `the first find ends ${bottom} px down a screen of 844`);
  await page.resize({ width: 1280, height: 900 });
  // A reload goes on watching the search as the view's own.
  await open(viewUrl());
  await page.waitFor(`document.getElementById('raru-state')?.innerText === 'Primary search running…' &&
    parseInt(document.querySelector('#raru-progress .cbi-progressbar').title, 10) >= 5`, 'the search watched again');
  assert.match(await page.text('#raru-elapsed'), /^\d+:\d\d elapsed$/);
  await page.waitFor(`!document.getElementById('raru-stop').disabled`, 'the stop button');
  const clicked = Date.now();
  await page.click('#raru-stop');
  await finished('stopped');
  console.log(`# the stop was shown ${((Date.now() - clicked) / 1000).toFixed(1)} s after the click`);
  const state = await page.text('#raru-state');
  const at = Number(state.match(/stopped at (\d+) %/)[1]);
  assert.ok(at >= 5 && at < 100, state);
  assert.equal(await scanRunning(), false, 'the service has no scan running');
  const rows = await tableRows();
  assert.ok(rows.length >= 6 && rows.length < 10, `the finds until the stop: ${rows.length}`);
  assert.deepEqual(await disabled(['raru-start-primary', 'raru-stop']), [false, true]);
});

test('a secondary search: rows appear while it runs, shared primary addresses marked, the time left once meaningful, the CSV as the screen; the screenshots', async () => {
  await page.click('.cbi-tabmenu li[data-tab="secondary"] a');
  await page.type('#widget\\.raru-mask', '');
  await record();
  await page.click('#raru-start-secondary');
  await page.waitFor(`document.getElementById('raru-progress').classList.contains('running')`, 'the search running');
  assert.equal(await page.eval(`document.getElementById('widget.raru-mask').value`), 'FFFFFFFFFFFFFFFF',
    'an empty mask is the whole bus');
  await finished();
  assert.ok((await seen()).some(s => s.running && s.rows > 0 && s.rows < 12), 'rows were shown while the search ran');
  const rows = await tableRows();
  assert.equal(rows.length, 12);
  assert.deepEqual(rows.find(r => r['Secondary address'] === '12345601C5140007'), {
    Primary: '1', 'Secondary address': '12345601C5140007', Identification: '12345601',
    Manufacturer: 'EFE', Version: '00', Medium: '07 water', Collision: 'no',
  });
  // Version and medium in hexadecimal, as in the address and on the label.
  for (const r of rows) assert.equal(r['Secondary address'].slice(12), `${r.Version}${r.Medium.slice(0, 2)}`);
  assert.match(await page.text('#raru-state'), /Secondary search finished after \d+:\d\d: 12 devices found/);
  // The meters sharing primary addresses 0 and 7 stay marked, as after a primary search.
  assert.deepEqual(upperLabels(rows).filter(r => r.Collision === 'COLLISION').map(r => r.Primary), ['0', '0', '7', '7']);
  assert.equal(await page.visible('#raru-legend'), true);
  assert.equal(await page.text('#raru-summary'),
    `12 devices, primary addresses 0, 7 shared · secondary search under mask FFFFFFFFFFFFFFFF, ${await searchTimes(ubus, page)}`);
  // The time left only once a tenth of the first digit is done.
  const states = (await seen()).filter(s => s.running);
  assert.ok(states.some(s => s.left === 'estimating the time left'), 'estimating at first');
  assert.deepEqual(states.filter(s => /^about/.test(s.left) && parseInt(s.percent, 10) < 20), [],
    'no time left before it means something');
  // The CSV says what the screen says, in its order.
  await page.click('#raru-finds th[data-key="version"]');
  await page.waitFor(`document.querySelector('#raru-finds th[data-key="version"]').dataset.sortDirection === 'asc'`, 'the sort');
  const csv = (await downloadsOf()).csv.split('\r\n').slice(1, -1).map(l => csvAsShown(l, 'COLLISION'));
  assert.deepEqual(csv, upperLabels(await tableRows()));
  await page.click('#raru-finds th[data-key="primary"]');
  await page.waitFor(`document.querySelector('#raru-finds th[data-key="primary"]').dataset.sortDirection === 'asc'`, 'the sort');

  const dir = process.env.RARU_WEB_SCREENSHOT_DIR || '.';
  await page.eval('window.scrollTo(0, 0); document.activeElement.blur()');
  await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: 0, y: 0 }); // no hover in the picture
  await page.waitFor('document.getAnimations().length === 0', 'the page at rest');
  await page.screenshot(join(dir, 'luci-search.png'));
  await page.resize({ width: 390, height: 844, mobile: true, scale: 1 });
  await page.waitFor(`document.documentElement.clientWidth === 390 &&
    getComputedStyle(document.querySelector('#raru-finds .table-titles')).display === 'none'`, "LuCI's phone layout");
  assert.equal(await page.eval('document.documentElement.scrollWidth'), 390, 'nothing wider than a phone');
  assert.equal(await page.visible('#raru-sort'), true, 'the order is chosen from a list on a phone');
  await page.waitFor('document.getAnimations().length === 0', 'the page at rest');
  await page.screenshot(join(dir, 'luci-search-phone.png'));
  const chooseOrder = value => page.eval(`(() => { const s = document.getElementById('raru-sort');
    s.value = ${JSON.stringify(value)}; s.dispatchEvent(new Event('change')); })()`);
  await chooseOrder('primary-desc');
  assert.equal((await tableRows())[0].Primary, '250', 'the list orders the cards');
  await chooseOrder('primary');
  await page.resize({ width: 1280, height: 900 });
});

test('a login with only the read part watches and sees the finds, start and stop disabled; rpcd refuses its start', async () => {
  await luciLogout();
  await luciLogin('viewer', 'viewer');
  await viewReady(); // LuCI opens its first page: the only one this login may see
  await open(viewUrl());
  await viewReady();
  await viewReady();
  assert.equal((await tableRows()).length, 12, 'the finds of the last search');
  assert.deepEqual(await disabled(['raru-start-primary', 'raru-start-secondary', 'raru-stop']), [true, true, true]);
  assert.deepEqual(await page.eval(`[...document.querySelectorAll('#raru-new input')].map(i => i.readOnly)`), [true, true, true]);
  assert.match(await page.text('#raru-new .alert-message.notice'), /may watch searches and their finds, but not start or stop them/);

  // A search started on the gateway's shell is watched, without a stop,
  // through the service's found (the read part grants it).
  assert.match((await startElsewhere(ubus, 'start_primary', '{"addr_start":0,"addr_stop":40}')).out, /"error": 0/);
  await record();
  const plugin = logPluginCalls();
  try {
    await page.click('#raru-refresh');
    await page.waitFor(`document.getElementById('raru-state').innerText.includes('started elsewhere')`, 'the running search');
    assert.equal(await page.eval(`document.getElementById('raru-stop').disabled`), true);
    await finished('ended');
  } finally {
    plugin.restore();
  }
  assert.deepEqual(plugin.calls().map(([method, args]) => [method, Object.keys(args)]), [['found', []], ['found', ['after']]],
    'the plugin for the whole table and once at the end');
  assert.ok((await seen()).some(s => s.running && s.rows > 0), 'the finds grew while it ran');
  assert.equal((await tableRows()).length, 7);

  // rpcd refuses the start of this session, sent by hand and by the view.
  const reply = await page.eval(`fetch('/ubus/', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'call',
      params: [L.env.sessionid, 'raru_verive.scan', 'start_primary', { addr_start: 0, addr_stop: 5 }] }) }).then(r => r.json())`);
  assert.deepEqual(reply.error, { code: -32002, message: 'Access denied' });
  await page.eval(`document.getElementById('raru-start-primary').disabled = false`);
  await page.click('#raru-start-primary');
  await page.waitFor(`/Access denied: this login may not start a primary search\\.|this login may not start it\\./
    .test(document.querySelector('.raru-search > .alert-message').innerText)`, 'the refusal');
  assert.equal(await page.eval(`!!document.querySelector('.modal')?.innerText.includes('Session expired')`), false,
    'a refusal is not taken for an expired session');
  assert.equal(await scanRunning(), false, 'no search was started');
});

test('hostile strings in the database are shown as text, and the CSV carries no formula', async () => {
  await until(async () => !(await serviceOnBus()), 'the idle exit of the service');
  storeHostile(DATABASE);
  await page.click('#raru-refresh');
  await page.waitFor(`document.querySelectorAll('#raru-finds tr:not(.table-titles)').length === ${7 + HOSTILE.length}`,
    'the rows from the database');
  const shown = (await tableRows()).filter(r => Number(r.Primary) >= 200).map(r => r['Secondary address']);
  assert.deepEqual(shown, HOSTILE.map(([h]) => h));
  assert.equal(await page.eval(`document.querySelectorAll('#raru-finds img, #raru-finds script').length`), 0);
  assert.equal(await page.eval('window.__pwned'), undefined);
  const csv = (await downloadsOf()).csv.split('\r\n');
  HOSTILE.forEach(([, cell], i) => assert.ok(csv.includes(`${200 + i},${cell},,,,,,no`), csv.join('\n')));
});

test('a search without its M-Bus line fails with the reason, never as "0 devices found"', async () => {
  await luciLogout();
  await luciLogin('root', 'root');
  await viewReady();
  await open(viewUrl());
  await viewReady();
  await until(async () => !(await scanRunning()), 'no scan running');
  renameSync('/dev/mbus', '/dev/mbus.away');
  try {
    await record();
    await setRange(0, 5);
    await page.click('#raru-start-primary');
    await finished('failed');
    assert.match(await page.text('#raru-state'),
      /^Primary search failed after \d+:\d\d: no M-Bus line at \/dev\/mbus \(.*No such file or directory\)\.$/);
    assert.equal(await page.eval(`document.getElementById('raru-progress').classList.contains('failed')`), true);
    assert.match(await page.text('#raru-outcome'), /^Search failed\. Primary search of addresses 0 to 5: no M-Bus line at \/dev\/mbus/);
    assert.equal(await page.text('#raru-summary'), 'No finds: the search failed.');
    assert.equal((await tableRows()).length, 0);
    assert.ok(!(await seen()).some(s => /\b0 devices found|No devices found/.test(`${s.state} ${s.summary}`)),
      'never shown as an empty result');
    // A reload still says what the table comes from.
    await open(viewUrl());
    await viewReady();
    await page.waitFor(`!document.getElementById('raru-outcome').hidden &&
      document.getElementById('raru-outcome').innerText.startsWith('Search failed.')`, 'the outcome after a reload');
  } finally {
    renameSync('/dev/mbus.away', '/dev/mbus');
  }
});

test('the view threw no error', () => {
  assert.deepEqual(page.errors, []);
});

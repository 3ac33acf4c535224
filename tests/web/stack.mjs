// The web stacks of tools/demo-bus (luci-stack, web-stack) for the browser
// tests: brought up on a free loopback port inside tools/sandbox, with the
// prefix's ubus tool beside them, a wait for a state that is tested again
// and again rather than for a guessed time, and what the tests of the page
// and of the LuCI view both check (the search's times, the CSV against the
// table, hostile strings, the downloads).
import { spawn, execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Waits until `check` resolves true, testing every 100 ms; fails after `seconds`.
export async function until(check, what, seconds = 30) {
  for (const end = Date.now() + seconds * 1000; Date.now() < end; await sleep(100))
    if (await check()) return;
  throw new Error(`timed out waiting for ${what}`);
}

// The ubus tool of the prefix, as root on the gateway's shell:
// resolves { ok, out, err }.
export function ubusTool(prefix) {
  const env = { ...process.env, LD_LIBRARY_PATH: `${prefix}/lib${process.env.LD_LIBRARY_PATH ? `:${process.env.LD_LIBRARY_PATH}` : ''}` };
  return (...args) => new Promise(resolve => {
    execFile(`${prefix}/bin/ubus`, args, { env }, (error, stdout, stderr) =>
      resolve({ ok: !error, out: stdout, err: stderr }));
  });
}

// Starts a search as another client on the gateway's shell would, starting
// the service first when it is not on the bus. The tests' service exits 2 s
// after its last activity, which can fall between the two: a start that
// finds it gone starts it and asks again. Resolves the call's { ok, out, err }.
export async function startElsewhere(ubus, method, args) {
  const onBus = async () => (await ubus('list', 'raru_verive.scan')).ok;
  for (let tries = 1; ; tries++) {
    if (!(await onBus())) await ubus('call', 'raru_verive.devices', 'start_service');
    await until(onBus, 'the scan service on the bus', 10);
    const r = await ubus('call', 'raru_verive.scan', method, args);
    if (r.ok || tries === 3) return r;
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `script` BIN_DIR PREFIX PORT on a free port (another port when
// uhttpd finds the one picked taken after all) and resolves, once it prints
// "ready URL", with { child, url, serviceStart }.
export async function startStack(script, bin, prefix, env = {}) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const child = spawn(script, [bin, prefix, String(port)], {
      env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '', err = '';
    child.stderr.on('data', d => { err += d; });
    const url = await new Promise(resolve => {
      child.stdout.on('data', d => {
        out += d;
        const m = out.match(/^ready (\S+)$/m);
        if (m) resolve(m[1]);
      });
      child.on('exit', () => resolve(null));
    });
    if (url) return { child, url, serviceStart: out.match(/^service-start (\S+)$/m)[1] };
    if (attempt === 3 || !/not serving/.test(err)) throw new Error(`${script} did not come up:\n${err}`);
  }
}

// When the service says its last search ran, as the page and the view show
// it in `page`'s time zone: "2025-12-25 23:33:05 to 23:33:09".
export async function searchTimes(ubus, page) {
  const last = JSON.parse((await ubus('call', 'raru_verive.devices', 'found')).out).last_scan;
  const offset = await page.eval('0 - new Date().getTimezoneOffset()'); // not -0, which has no JSON
  const clock = t => new Date((t + offset * 60) * 1000).toISOString().replace('T', ' ').slice(0, 19);
  const [from, to] = [clock(last.started), clock(last.ended)];
  return `${from} to ${from.slice(0, 10) === to.slice(0, 10) ? to.slice(11) : to}`;
}

// A line of the CSV as the table shows it: the medium in one cell, a dash
// for an empty cell, `collision` (the marked cell's text) for yes.
export function csvAsShown(line, collision) {
  const [primary, secondary, ident, man, version, code, medium, marked] = line.split(',');
  return { Primary: primary, 'Secondary address': secondary || '–', Identification: ident || '–', Manufacturer: man || '–',
    Version: version || '–', Medium: `${code} ${medium}`.trim() || '–', Collision: marked === 'yes' ? collision : 'no' };
}

// Secondary addresses made to break a page or a spreadsheet, and the CSV
// lines they must give (as text, formulas neutralised).
export const HOSTILE = [
  ['<img src=x onerror="window.__pwned=1">', '"<img src=x onerror=""window.__pwned=1"">"'],
  ['"><script>window.__pwned=2</script>', '"""><script>window.__pwned=2</script>"'],
  ['=HYPERLINK("http://example.invalid","x")', `"'=HYPERLINK(""http://example.invalid"",""x"")"`],
  ['@SUM(1+1)', "'@SUM(1+1)"],
  ['-2+3', "'-2+3"],
];

// Stores them in the finds table of `database` as rows 1000 on, at
// primary addresses 200 on (the service must be idle).
export function storeHostile(database) {
  const values = HOSTILE.map(([h], i) => `(${1000 + i}, ${200 + i}, '${h.replace(/'/g, "''")}', 0)`).join(', ');
  execFileSync('sqlite3', [database, `INSERT INTO found_devices VALUES ${values};`]);
}

// Both downloads of `page` (its buttons `button(extension)`), made in the
// browser without a call to the gateway: { csv, json }.
export async function downloads(browser, button) {
  const dir = mkdtempSync(join(tmpdir(), 'downloads-'));
  await browser.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir, eventsEnabled: true });
  const posts = [];
  const listen = m => {
    if (m.method === 'Network.requestWillBeSent' && m.params.request.method === 'POST' && /\/ubus/.test(m.params.request.url))
      posts.push(m);
  };
  browser.listeners.add(listen);
  const files = {};
  try {
    for (const extension of ['csv', 'json']) {
      const done = browser.event(m => m.method === 'Browser.downloadProgress' && m.params.state === 'completed');
      await button(extension);
      await done;
      await until(() => readdirSync(dir).some(f => f.endsWith(`.${extension}`)), `the ${extension} file`, 5);
      files[extension] = readFileSync(join(dir, readdirSync(dir).find(f => f.endsWith(`.${extension}`))), 'utf8');
    }
  } finally {
    browser.listeners.delete(listen);
  }
  if (posts.length) throw new Error(`${posts.length} calls to the gateway for a download`);
  return files;
}

// Logs every call of the rpcd plugin raru_verive.devices (each one a
// process rpcd starts) from now on: the plugin's script is wrapped, rpcd
// runs it afresh for each call. Gives { calls(), restore() }; calls()
// gives [method, args] of each call since the wrap (without the session
// that rpcd adds).
const PLUGIN = '/usr/libexec/rpcd/raru_verive.devices';
export function logPluginCalls() {
  const original = readFileSync(PLUGIN, 'utf8');
  const dir = mkdtempSync(join(tmpdir(), 'plugin-'));
  const log = join(dir, 'calls');
  writeFileSync(join(dir, 'plugin'), original, { mode: 0o755 });
  writeFileSync(log, '');
  writeFileSync(PLUGIN, `#!/bin/sh
[ "$1" = call ] || exec ${join(dir, 'plugin')} "$@"
args=$(cat)
printf '%s %s\\n' "$2" "$args" >>${log}
printf '%s' "$args" | exec ${join(dir, 'plugin')} "$@"
`, { mode: 0o755 });
  return {
    calls: () => readFileSync(log, 'utf8').split('\n').filter(Boolean).map(l => {
      const [method, ...rest] = l.split(' ');
      const args = rest.join(' ').trim();
      const { ubus_rpc_session: session, ...given } = args ? JSON.parse(args) : {};
      return [method, given];
    }),
    restore: () => writeFileSync(PLUGIN, original, { mode: 0o755 }),
  };
}

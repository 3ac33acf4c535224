// A small driver for Debian's headless chromium over the DevTools protocol,
// on the pipe chromium offers (--remote-debugging-pipe: commands on fd 3,
// replies and events on fd 4, each a JSON text ended by a NUL byte). It does
// what a person does: open a page, click, type, read what is shown, and
// waits for what it expects to appear, never for a guessed time.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';

// `flags`: more of chromium's command-line switches.
export async function launch(flags = []) {
  const profile = mkdtempSync(join(tmpdir(), 'chromium-profile-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-dev-shm-usage', '--hide-scrollbars', '--font-render-hinting=none', ...flags,
    `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank',
  ];
  // chromium's own sandbox refuses to run as root.
  if (process.getuid() === 0) args.push('--no-sandbox');
  // Its crash reports and caches go into the profile, not the user's home.
  const env = { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') };
  // A process group of its own, so that close() can tell when the last of
  // its helper processes has gone.
  const proc = spawn(CHROMIUM, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', d => { stderr = (stderr + d).slice(-4000); });
  const browser = new Browser(proc, profile, () => stderr);
  await browser.send('Target.setDiscoverTargets', { discover: false });
  return browser;
}

class Browser {
  constructor(proc, profile, stderr) {
    this.proc = proc;
    this.profile = profile;
    this.stderr = stderr;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Set();
    let buffer = '';
    proc.stdio[4].on('data', chunk => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        this.dispatch(message);
      }
    });
    this.exited = new Promise(resolve => proc.on('exit', resolve));
    this.exited.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error(`chromium exited:\n${this.stderr()}`));
      this.pending.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const p = this.pending.get(message.id);
      if (!p) return;
      this.pending.delete(message.id);
      if (message.error) p.reject(new Error(`${p.method}: ${message.error.message}`));
      else p.resolve(message.result);
    } else {
      for (const listener of this.listeners) listener(message);
    }
  }

  // Resolves with the first browser-wide protocol event that `match` accepts.
  event(match) {
    return new Promise(resolve => {
      const l = m => { if (!m.sessionId && match(m)) { this.listeners.delete(l); resolve(m); } };
      this.listeners.add(l);
    });
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.proc.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  }

  // A new tab of `width` x `height` CSS pixels.
  async newPage({ width = 1280, height = 900, mobile = false, scale = 1 } = {}) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Network.enable');
    await page.resize({ width, height, mobile, scale });
    return page;
  }

  async close() {
    try {
      await Promise.race([this.send('Browser.close'), this.exited]);
    } catch (e) { /* already gone */ }
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    await this.exited;
    // chromium's helper processes may still be writing into the profile for
    // a moment after the browser itself has gone: end them, and remove the
    // profile once none is left.
    const group = -this.proc.pid;
    const alive = () => {
      try {
        process.kill(group, 0);
        return true;
      } catch (e) {
        return e.code !== 'ESRCH';
      }
    };
    try { process.kill(group, 'SIGKILL'); } catch (e) { /* none left */ }
    for (let tries = 0; alive() && tries < 200; tries++) await new Promise(resolve => setTimeout(resolve, 50));
    rmSync(this.profile, { recursive: true, force: true, maxRetries: 5 });
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.requests = []; // { at, object, method, args } of every call posted to /ubus (one of LuCI's batches: each)
    this.inFlight = new Map(); // requestId -> "object.method"
    this.mostInFlight = {}; // "object.method" -> the most requests of it open at once
    this.errors = []; // uncaught exceptions and console errors of the page
    browser.listeners.add(m => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Network.requestWillBeSent') {
        const r = m.params.request;
        if (r.method === 'POST' && /^\/ubus\/?$/.test(new URL(r.url).pathname)) {
          let calls = [];
          try {
            const body = JSON.parse(r.postData || '{}');
            calls = (Array.isArray(body) ? body : [body]).map(c => c.params || []);
          } catch (e) { /* not JSON */ }
          for (const params of calls)
            this.requests.push({ at: Date.now(), object: params[1], method: params[2], args: params[3] });
          const params = calls[0] || [];
          const kind = `${params[1]}.${params[2]}`;
          this.inFlight.set(m.params.requestId, kind);
          const open = [...this.inFlight.values()].filter(k => k === kind).length;
          this.mostInFlight[kind] = Math.max(this.mostInFlight[kind] || 0, open);
        }
      } else if (m.method === 'Network.loadingFinished' || m.method === 'Network.loadingFailed') {
        this.inFlight.delete(m.params.requestId);
      } else if (m.method === 'Runtime.exceptionThrown') {
        this.errors.push(m.params.exceptionDetails.exception?.description || m.params.exceptionDetails.text);
      } else if (m.method === 'Runtime.consoleAPICalled' && m.params.type === 'error') {
        this.errors.push(m.params.args.map(a => a.value ?? a.description).join(' '));
      }
      for (const w of [...(this.waiters || [])]) w(m);
    });
  }

  send(method, params) { return this.browser.send(method, params, this.sessionId); }

  resize({ width, height, mobile = false, scale = 1 }) {
    this.viewport = { width, height };
    return this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: scale, mobile });
  }

  // Resolves with the first protocol event of this page that `match` accepts.
  event(match) {
    this.waiters = this.waiters || new Set();
    return new Promise(resolve => {
      const w = m => { if (match(m)) { this.waiters.delete(w); resolve(m); } };
      this.waiters.add(w);
    });
  }

  async goto(url) {
    const loaded = this.event(m => m.method === 'Page.loadEventFired');
    const r = await this.send('Page.navigate', { url });
    if (r.errorText) throw new Error(`cannot open ${url}: ${r.errorText}`);
    await loaded;
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails)
      throw new Error(`${r.exceptionDetails.exception?.description || r.exceptionDetails.text}\n  in: ${expression}`);
    return r.result.value;
  }

  // Waits until `predicate` (a JavaScript expression) is true in the page,
  // re-tested on every change of the document (and every 50 ms, for states
  // that change no node, such as an animation), and returns its value. Fails
  // after `timeout` ms with `what` and the page's text, so that a missing
  // state says what was on the screen instead.
  async waitFor(predicate, what, timeout = 30000) {
    const expression = `new Promise((resolve) => {
      const test = () => { try { return (${predicate}); } catch (e) { return false; } };
      let v = test();
      if (v) return resolve(v);
      const done = value => { obs.disconnect(); clearInterval(tick); clearTimeout(t); resolve(value); };
      const retest = () => { v = test(); if (v) done(v); };
      const obs = new MutationObserver(retest);
      obs.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      const tick = setInterval(retest, 50);
      const t = setTimeout(() => done(false), ${timeout});
    })`;
    // A navigation (a login's redirect, a reload) ends the page the wait ran
    // in: wait for the next page to load and test again there.
    const navigated = e => /Inspected target navigated or closed|Execution context was destroyed|Cannot find context/.test(e.message);
    const deadline = Date.now() + timeout;
    let v;
    for (;;) {
      const loaded = this.event(m => m.method === 'Page.loadEventFired');
      try {
        v = await this.eval(expression);
        break;
      } catch (e) {
        if (!navigated(e) || Date.now() >= deadline) throw e;
        await loaded;
      }
    }
    if (!v) {
      const text = await this.eval('document.body.innerText').catch(() => '?');
      throw new Error(`timed out waiting for ${what}; the page shows:\n${text}`);
    }
    return v;
  }

  text(selector) { return this.eval(`document.querySelector(${JSON.stringify(selector)})?.innerText ?? null`); }
  visible(selector) {
    return this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      return !!e && !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length); })()`);
  }

  // Clicks the middle of the element with the mouse, as a person would.
  async click(selector) {
    const box = await this.eval(`(() => { const e = document.querySelector(${JSON.stringify(selector)});
      if (!e) return null; e.scrollIntoView({ block: 'center' }); const r = e.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width }; })()`);
    if (!box || !box.w) throw new Error(`nothing to click at ${selector}`);
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased'])
      await this.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
  }

  // Replaces the text of an input field by typing.
  async type(selector, text) {
    await this.click(selector);
    await this.eval(`document.querySelector(${JSON.stringify(selector)}).select()`);
    await this.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Backspace', code: 'Backspace', windowsVirtualKeyCode: 8 });
    if (text) await this.send('Input.insertText', { text });
  }

  async press(key) {
    const codes = { Enter: 13 };
    const base = { key, code: key, windowsVirtualKeyCode: codes[key] || 0 };
    await this.send('Input.dispatchKeyEvent', { type: 'keyDown', text: key === 'Enter' ? '\r' : undefined, ...base });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }

  // A PNG of the whole page at the current width.
  async screenshot(path) {
    const height = await this.eval('Math.ceil(document.documentElement.scrollHeight)');
    const { width } = this.viewport;
    const { data } = await this.send('Page.captureScreenshot', {
      format: 'png', captureBeyondViewport: true, clip: { x: 0, y: 0, width, height, scale: 1 },
    });
    writeFileSync(path, Buffer.from(data, 'base64'));
  }

  // Holds every request to /ubus that the page sends from now on, as a
  // gateway out of reach would, until release() lets them go on.
  async hold() {
    this.held = [];
    this.holding = m => { if (m.method === 'Fetch.requestPaused') this.held.push(m.params.requestId); };
    this.waiters = this.waiters || new Set();
    this.waiters.add(this.holding);
    await this.send('Fetch.enable', { patterns: [{ urlPattern: '*/ubus*', requestStage: 'Request' }] });
  }

  async release() {
    this.waiters.delete(this.holding);
    await this.send('Fetch.disable');
    for (const requestId of this.held) await this.send('Fetch.continueRequest', { requestId }).catch(() => {});
    const n = this.held.length;
    this.held = [];
    return n;
  }

  close() { return this.browser.send('Target.closeTarget', { targetId: this.targetId }); }
}

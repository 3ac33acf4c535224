// The web stacks of tools/demo-bus (luci-stack, web-stack) for the browser
// tests: brought up on a free loopback port inside tools/sandbox, with the
// prefix's ubus tool beside them, and a wait for a state that is tested
// again and again rather than for a guessed time.
import { spawn, execFile } from 'node:child_process';
import { createServer } from 'node:net';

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

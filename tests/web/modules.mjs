// The device search's shared modules (raru_verive/*.js of the LuCI app) for
// node's test runner, loaded by the page's own loader (web/load.js) as the
// page and LuCI load them: each module's source as the body of a function
// that gets the classes it requires. No window or document: the shared
// modules must not need them.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const RaruLoad = require('../../web/load.js');
export const SHARED = new URL('../../openwrt/luci-app-raru-verive/htdocs/luci-static/resources/raru_verive/', import.meta.url);

// A loader of raru_verive.NAME from the source tree.
export function loader() {
  return RaruLoad.loader(async name => {
    const m = /^raru_verive\.(\w+)$/.exec(name);
    if (!m) throw new Error(`${name} is not a shared module`);
    const url = new URL(`${m[1]}.js`, SHARED);
    return { source: await readFile(url, 'utf8'), url: url.href };
  });
}

// The modules named (without the raru_verive. prefix), in that order.
export async function modules(...names) {
  const load = loader();
  return Promise.all(names.map(n => load(`raru_verive.${n}`)));
}

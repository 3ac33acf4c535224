// Real pages for bench/pages: PAGES tabs of Debian's headless chromium on
// the device-search page at URL, each logged in with a session of its own
// (admin / admin). The first starts a secondary search of the whole bus
// with its button; the others, opened before, take it up with Refresh, as a
// person would. Run by bench/pages_clients.py (mode browser) inside
// tools/sandbox, which reads what it prints, one line each:
//
//   ready                 all tabs logged in; the start is clicked next
//   ended                 the first tab shows the search over
//   seen JSON             [{ SECONDARY: ms since 1970 when its row first
//                         showed on that tab }, ...], one object a tab
//   taken JSON            [ms since 1970 when each tab showed the search
//                         running, ...]
//   calls N               the calls all tabs posted to /ubus from the start on
//   alerts JSON           the alert texts the tabs showed from the start on
//
//   node bench/pages_browser.mjs PAGES URL
import { launch } from '../tests/web/browser.mjs';

const [pagesArg, url] = process.argv.slice(2);
const count = Number(pagesArg);
const say = line => process.stdout.write(`${line}\n`);

// What a tab shows, from the start on: when each secondary address first
// appeared in the table, and every alert.
const watch = `(() => {
  window.__first = {};
  window.__alerts = [];
  const note = () => {
    const now = Date.now();
    for (const td of document.querySelectorAll('#rows td[data-label="Secondary address"]')) {
      const a = td.innerText.trim();
      if (/^[0-9A-F]{16}$/.test(a) && !(a in window.__first)) window.__first[a] = now;
    }
    const alert = document.getElementById('alert');
    if (alert && !alert.hidden && alert.innerText && !window.__alerts.includes(alert.innerText)) window.__alerts.push(alert.innerText);
  };
  note();
  new MutationObserver(note).observe(document.getElementById('main-view'),
    { subtree: true, childList: true, characterData: true, attributes: true });
})()`;

const over = `!document.getElementById('progress-card').classList.contains('running') &&
  /finished|ended|stopped|failed|incomplete/.test(document.getElementById('state').innerText)`;

async function main() {
  // Every tab polls as a page in view does: chromium would slow the
  // timers of the tabs behind the first to one a second.
  const browser = await launch(['--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows']);
  try {
    const pages = [];
    for (let i = 0; i < count; i++) {
      const page = await browser.newPage({ width: 1280, height: 900 });
      await page.goto(url);
      await page.waitFor(`!document.getElementById('login-view').hidden`, 'the login form');
      await page.type('#login-user', 'admin');
      await page.type('#login-password', 'admin');
      await page.click('#login-submit');
      await page.waitFor(`!document.getElementById('main-view').hidden &&
        document.getElementById('service').innerText !== ''`, 'the page');
      pages.push(page);
    }
    const from = pages.map(p => p.requests.length);
    for (const p of pages) await p.eval(watch);
    const [first, ...others] = pages;
    await first.click('#tab-secondary');
    await first.type('#mask', '');
    say('ready');
    await first.click('#start-secondary');
    const running = `document.getElementById('progress-card').classList.contains('running') && Date.now()`;
    const taken = [await first.waitFor(running, 'the search running', 60000)];
    await Promise.all(others.map(p => p.click('#refresh')));
    taken.push(...await Promise.all(others.map(p => p.waitFor(running, 'the search taken up', 60000))));
    await first.waitFor(over, 'the end of the search', 3600000);
    say('ended');
    for (const p of others) await p.waitFor(over, 'the end of the search', 60000);
    say(`seen ${JSON.stringify(await Promise.all(pages.map(p => p.eval('window.__first'))))}`);
    say(`taken ${JSON.stringify(taken)}`);
    say(`calls ${pages.reduce((n, p, i) => n + p.requests.length - from[i], 0)}`);
    say(`alerts ${JSON.stringify((await Promise.all(pages.map(p => p.eval('window.__alerts')))).flat())}`);
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error(`pages_browser: ${e.message}`);
  process.exit(1);
});

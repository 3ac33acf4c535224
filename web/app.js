// The device-search page: log in through rpcd, start and watch a search of
// the scan service raru_verive.scan, and show what the rpcd plugin
// raru_verive.devices reads from the finds table.
'use strict';

(() => {
  const L = RaruLogic;

  // uhttpd's JSON-RPC endpoint is at the server's root, wherever the page is.
  const UBUS_ENDPOINT = '/ubus';
  const ANONYMOUS = '00000000000000000000000000000000';
  const SCAN = 'raru_verive.scan';
  const DEVICES = 'raru_verive.devices';
  // One status and one finds request each about twice a second, the next one
  // sent only after the reply to the last.
  const POLL_MS = 500;
  const MIN_GAP_MS = 100;
  // How long the page waits for a started service to show its object.
  const SERVICE_WAIT_MS = 10000;
  const REQUEST_TIMEOUT_MS = 20000;

  const $ = id => document.getElementById(id);
  const show = (el, on) => { el.hidden = !on; };

  let session = null; // { sid, username, acl }
  let rpcId = 0;
  let rows = [];
  let database = '';
  let sort = { key: 'primary', descending: false };
  // How the search the table comes from ended: its last_scan record, or null.
  let lastScan = null;
  // The search being watched: { token, type, own, since, sincePercent, mask, baseline, stopping }.
  let watch = null;
  let busy = false;

  class SessionGone extends Error {}
  class Refused extends Error {}

  // ---- the session --------------------------------------------------------

  function saveSession(s) {
    session = s;
    if (s) sessionStorage.setItem('raru_verive.session', JSON.stringify(s));
    else {
      sessionStorage.removeItem('raru_verive.session');
      sessionStorage.removeItem('raru_verive.search');
    }
  }

  function loadSession() {
    try {
      const s = JSON.parse(sessionStorage.getItem('raru_verive.session') || 'null');
      return s && typeof s.sid === 'string' ? s : null;
    } catch (e) {
      return null;
    }
  }

  const may = (object, method) => !!session && L.allows(session.acl, object, method);

  // ---- JSON-RPC -----------------------------------------------------------

  async function post(sid, object, method, args) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      const response = await fetch(UBUS_ENDPOINT, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: ++rpcId, method: 'call', params: [sid, object, method, args || {}] }),
        signal: controller.signal,
        cache: 'no-store',
      });
      if (!response.ok) throw new Error(`the gateway answered HTTP ${response.status}`);
      return L.readReply(await response.json());
    } catch (e) {
      const why = e.name === 'AbortError' ? 'no answer in time' : e.message;
      return { kind: 'error', message: `The gateway could not be reached (${why}).` };
    } finally {
      clearTimeout(timer);
    }
  }

  // A call with the session. A refusal of a method the session's ACL grants
  // means the session itself is gone (expired, or destroyed elsewhere).
  async function call(object, method, args) {
    if (!session) throw new SessionGone();
    const r = await post(session.sid, object, method, args);
    if (r.kind === 'denied') {
      if (may(object, method)) throw new SessionGone();
      throw new Refused(`Access denied: the login "${session.username}" may not call ${object}.${method}.`);
    }
    return r;
  }

  // ---- messages -----------------------------------------------------------

  function alertBox(text, kind = 'error') {
    const el = $('alert');
    el.textContent = text || '';
    el.className = `alert ${kind}`;
    show(el, !!text);
  }

  function setService(text) { $('service').textContent = text; }

  function failure(e) {
    if (e instanceof SessionGone) return expired();
    alertBox(e.message || String(e));
  }

  // ---- views --------------------------------------------------------------

  function showLogin(message, kind = 'info') {
    stopWatching();
    show($('main-view'), false);
    show($('who'), false);
    show($('login-view'), true);
    const m = $('login-message');
    m.textContent = message || '';
    m.className = `note ${kind}`;
    show(m, !!message);
    $('login-password').value = '';
    (document.activeElement === document.body || !document.activeElement) && $('login-user').focus();
  }

  function expired() {
    saveSession(null);
    showLogin('Your session has expired or was ended. Log in again to go on.', 'warn');
  }

  async function login(event) {
    event.preventDefault();
    const username = $('login-user').value.trim();
    const password = $('login-password').value;
    const button = $('login-submit');
    button.disabled = true;
    const r = await post(ANONYMOUS, 'session', 'login', { username, password });
    button.disabled = false;
    if (r.kind === 'ok' && r.data.ubus_rpc_session) {
      saveSession({
        sid: r.data.ubus_rpc_session,
        username: (r.data.data && r.data.data.username) || username,
        acl: (r.data.acls && r.data.acls.ubus) || {},
      });
      enter();
    } else if (r.kind === 'status' && r.status === 6) {
      showLogin('Wrong user name or password.', 'error');
    } else {
      showLogin(r.message || `The login failed: ${r.text || 'no session was given'}.`, 'error');
    }
  }

  async function logout() {
    const s = session;
    stopWatching();
    saveSession(null);
    showLogin('You have logged out.');
    // rpcd ends the session (the ACL grants session.destroy); were it refused,
    // the session would expire by itself, and the page has forgotten it.
    if (s) await post(s.sid, 'session', 'destroy', {});
  }

  function enter() {
    show($('login-view'), false);
    show($('main-view'), true);
    show($('who'), true);
    $('who-name').textContent = session.username;
    // Nothing of an earlier login stays on the screen.
    alertBox('');
    setService('');
    rows = [];
    database = '';
    lastScan = null;
    showOutcome();
    renderRows();
    $('summary').textContent = '';
    $('state').textContent = 'No search is running.';
    $('bar').style.width = '0';
    for (const id of ['percent', 'elapsed', 'left']) $(id).textContent = '';
    $('progress-card').classList.remove('done', 'stopped', 'failed');
    applyAccess();
    refresh();
  }

  function applyAccess() {
    const startP = may(SCAN, 'start_primary'), startS = may(SCAN, 'start_secondary');
    $('start-primary').disabled = busy || !!watch || !startP;
    $('start-secondary').disabled = busy || !!watch || !startS;
    $('stop').disabled = !watch || !may(SCAN, 'stop') || watch.stopping;
    // While a search is watched the polls refresh everything already.
    $('refresh').disabled = busy || !!watch;
    const notes = [];
    if (!startP && !startS) notes.push('This login may watch searches and their finds, but not start them.');
    else if (!startP || !startS) notes.push(`This login may not start ${startP ? 'secondary' : 'primary'} searches.`);
    if (!may(SCAN, 'stop')) notes.push('It may not stop a search either.');
    if (!may(SCAN, 'status')) notes.push('It may not see the progress of a search.');
    if (!may(DEVICES, 'found')) notes.push('It may not read the finds.');
    $('access-note').textContent = notes.join(' ');
    show($('access-note'), notes.length > 0);
  }

  // ---- the service on demand ---------------------------------------------

  const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

  // Resolves once raru_verive.scan answers status; starts the service first
  // when it is not on the bus.
  async function serviceUp() {
    let r = await call(SCAN, 'status');
    if (r.kind === 'ok') return r.data;
    if (r.kind !== 'missing') throw new Error(`The scan service did not answer: ${r.message || r.text}.`);
    if (!may(DEVICES, 'start_service'))
      throw new Refused('The scan service is not running, and this login may not start it.');
    setService('Starting the scan service…');
    const started = await call(DEVICES, 'start_service');
    if (started.kind === 'missing')
      throw new Error('The scan service cannot be started: the rpcd plugin raru_verive.devices is not installed.');
    if (started.kind !== 'ok') throw new Error(`The scan service could not be started: ${started.message || started.text}.`);
    if (started.data.error) throw new Error(`The scan service could not be started: ${started.data.error}`);
    const deadline = Date.now() + SERVICE_WAIT_MS;
    while (Date.now() < deadline) {
      r = await call(SCAN, 'status');
      if (r.kind === 'ok') {
        setService('Scan service running.');
        return r.data;
      }
      await sleep(200);
    }
    setService('Scan service not running.');
    throw new Error(`The scan service did not come up within ${SERVICE_WAIT_MS / 1000} s` +
      `${started.data.message ? ` (the gateway said: ${started.data.message})` : ''}. ` +
      'Its log (syslog, zido_dava) says why.');
  }

  // ---- starting a search --------------------------------------------------

  function fieldError(id, text) {
    $(id).textContent = text || '';
    show($(id), !!text);
  }

  async function start(kind) {
    let method, args, mask;
    if (kind === 'primary') {
      const c = L.checkRange($('first').value, $('last').value);
      fieldError('primary-error', c.ok ? '' : c.message);
      if (!c.ok) return $(c.field).focus();
      method = 'start_primary';
      args = { addr_start: c.first, addr_stop: c.last };
    } else {
      const c = L.checkMask($('mask').value);
      fieldError('secondary-error', c.ok ? '' : c.message);
      if (!c.ok) return $('mask').focus();
      $('mask').value = c.mask;
      method = 'start_secondary';
      mask = c.mask;
      args = { mask };
    }
    alertBox('');
    busy = true;
    applyAccess();
    try {
      await serviceUp();
      // Row keys only rise and the service empties the table when its scan
      // begins: rows up to this key are those of an earlier search.
      const before = await call(DEVICES, 'found');
      const baseline = before.kind === 'ok' ? maxId(before.data.devices) : 0;
      let r = await call(SCAN, method, args);
      if (r.kind === 'missing') { // gone idle in between: once more
        await serviceUp();
        r = await call(SCAN, method, args);
      }
      if (r.kind !== 'ok') throw new Error(`The search was not started: ${r.message || r.text}.`);
      setService('Scan service running.');
      if (r.data.error !== 0) {
        alertBox(`The service refused the search: ${r.data.data} (code ${r.data.error}).`);
        if (r.data.error === 12) await refresh(); // show the search that runs
        return;
      }
      rows = [];
      database = '';
      lastScan = null;
      showOutcome();
      beginWatching({ type: kind === 'primary' ? 1 : 2, own: true, mask, baseline, percent: 0 });
      renderRows();
    } catch (e) {
      failure(e);
    } finally {
      busy = false;
      applyAccess();
    }
  }

  const maxId = devices => (devices || []).reduce((m, d) => Math.max(m, d.id || 0), 0);

  // ---- watching -----------------------------------------------------------

  function beginWatching({ type, own, mask, baseline = 0, percent, since = Date.now() }) {
    stopWatching();
    watch = {
      token: {}, type, own, mask, baseline, since, sincePercent: own ? 0 : percent,
      percent, stopping: false,
    };
    // A reload of the page goes on watching its own search as its own.
    if (own) sessionStorage.setItem('raru_verive.search', JSON.stringify({ type, mask, baseline, since }));
    $('progress-card').classList.add('running');
    showProgress();
    applyAccess();
    pollStatus(watch.token);
    pollFound(watch.token);
  }

  function stopWatching() {
    watch = null;
    $('progress-card').classList.remove('running');
    applyAccess();
  }

  const watching = token => !!watch && watch.token === token;

  // Runs `poll` again POLL_MS after the last send, but never before its reply.
  function again(token, poll, sentAt) {
    if (!watching(token)) return;
    setTimeout(() => watching(token) && poll(token), Math.max(MIN_GAP_MS, POLL_MS - (Date.now() - sentAt)));
  }

  async function pollStatus(token) {
    const sentAt = Date.now();
    try {
      const r = await call(SCAN, 'status');
      if (!watching(token)) return;
      if (r.kind === 'missing') return finish('exited');
      if (r.kind !== 'ok') {
        alertBox(`${r.message || r.text} Still trying…`, 'warn');
        return again(token, pollStatus, sentAt);
      }
      if ($('alert').classList.contains('warn')) alertBox('');
      if (!r.data.scan_type) {
        const last = r.data.last_scan;
        // A stop still finishing its probe: the outcome comes with its end.
        if (last && last.outcome === 'running') return again(token, pollStatus, sentAt);
        return finish(watch.stopping ? 'stopped' : 'ended', last);
      }
      watch.type = r.data.scan_type;
      watch.percent = Number(r.data.scan_progress) || 0;
      showProgress();
      again(token, pollStatus, sentAt);
    } catch (e) {
      if (watching(token)) { stopWatching(); failure(e); }
    }
  }

  async function pollFound(token) {
    const sentAt = Date.now();
    try {
      const pending = call(DEVICES, 'found');
      watch.foundPending = pending.catch(() => null);
      const r = await pending;
      if (!watching(token)) return;
      if (r.kind === 'ok') takeFound(r.data, watch.baseline);
      again(token, pollFound, sentAt);
    } catch (e) {
      if (watching(token)) { stopWatching(); failure(e); }
    }
  }

  function takeFound(data, baseline) {
    database = data.database || '';
    lastScan = data.last_scan || null;
    if (!watch) showOutcome();
    const fresh = (data.devices || []).filter(d => (d.id || 0) > baseline);
    rows = fresh;
    renderRows(data.error && !fresh.length ? data.error : '');
  }

  async function finish(how, last) {
    const w = watch;
    stopWatching();
    sessionStorage.removeItem('raru_verive.search');
    const took = L.duration(Date.now() - w.since);
    const what = w.type === 2 ? 'Secondary search' : 'Primary search';
    try {
      // The finds once more, after the poll under way (one request at a time).
      await w.foundPending;
      const r = await call(DEVICES, 'found');
      if (r.kind === 'ok') takeFound(r.data, w.baseline);
      // The service's word from its status comes first; after its idle exit,
      // what it kept beside the finds.
      if (last) lastScan = last;
      showOutcome();
      renderRows(shownNote());
      const end = lastScan ? lastScan.outcome : '';
      const reason = lastScan ? lastScan.reason : '';
      const n = rows.length;
      const found = `${n} device${n === 1 ? '' : 's'} found`;
      const after = w.own ? ` after ${took}` : '';
      let text;
      if (end === 'failed') text = `${what} failed${after}: ${reason}.`;
      else if (how === 'stopped') text = `${what} stopped at ${Math.floor(w.percent)} % after ${took}: ${found}.`;
      else if (end === 'stopped') text = `${what} stopped${after}: ${reason}; ${found}.`;
      else if (how === 'exited') text = `The scan service has exited; the search is over: ${found}.`;
      else if (end === 'incomplete') text = `${what} incomplete${after}: ${found}; ${reason}.`;
      else if (!w.own) text = `The search has ended: ${found}.`;
      else text = `${what} finished after ${took}: ${found}.`;
      $('state').textContent = text;
      setService(how === 'exited' ? 'Scan service not running (it is started when you search).' : 'Scan service running; it exits by itself when idle.');
      if (how === 'ended' && !end && w.own && r.kind === 'ok' && !rows.length && (r.data.devices || []).length)
        alertBox('The search ended without replacing the finds of the last one: it did not run. The service\'s log (syslog, zido_dava) says why.', 'warn');
    } catch (e) {
      failure(e);
    }
    const failed = !!lastScan && lastScan.outcome === 'failed';
    const complete = how === 'ended' && !failed;
    $('bar').style.width = how === 'stopped' || failed ? `${w.percent}%` : (complete ? '100%' : $('bar').style.width);
    $('percent').textContent = complete ? '100 %' : `${Math.floor(w.percent)} %`;
    $('left').textContent = '';
    $('elapsed').textContent = w.own ? `took ${took}` : '';
    $('progress-card').classList.add(failed ? 'failed' : how === 'stopped' ? 'stopped' : 'done');
    applyAccess();
  }

  function showProgress() {
    const w = watch;
    const t = L.progressTexts({
      percent: w.percent, now: Date.now(), since: w.since, sincePercent: w.sincePercent, own: w.own,
      reportsProgress: w.type !== 2 || !w.mask || L.maskReportsProgress(w.mask),
    });
    const card = $('progress-card');
    card.classList.remove('done', 'stopped', 'failed');
    $('state').textContent = w.stopping ? 'Stopping after the probe under way…'
      : `${w.type === 2 ? 'Secondary' : 'Primary'} search running${w.own ? '' : ' (started elsewhere)'}…`;
    $('bar').style.width = `${t.width}%`;
    $('percent').textContent = t.percent;
    $('elapsed').textContent = t.elapsed;
    $('left').textContent = t.left;
    card.querySelector('.meter').setAttribute('aria-valuenow', String(Math.floor(t.width)));
  }

  async function stop() {
    if (!watch) return;
    watch.stopping = true;
    applyAccess();
    showProgress();
    try {
      const r = await call(SCAN, 'stop');
      if (r.kind === 'ok' && r.data.error !== 0 && r.data.error !== 6)
        alertBox(`The service did not stop the search: ${r.data.data} (code ${r.data.error}).`);
    } catch (e) {
      if (watch) watch.stopping = false;
      failure(e);
      applyAccess();
    }
  }

  // The service's state and the finds, as they are now.
  async function refresh() {
    try {
      const [st, found] = await Promise.all([
        may(SCAN, 'status') ? call(SCAN, 'status') : Promise.resolve(null),
        may(DEVICES, 'found') ? call(DEVICES, 'found') : Promise.resolve(null),
      ]);
      if (found && found.kind === 'ok' && !watch) takeFound(found.data, 0);
      if (!st || watch) return;
      if (st.kind === 'missing') setService('Scan service not running (it is started when you search).');
      else if (st.kind === 'ok') {
        setService('Scan service running; it exits by itself when idle.');
        const percent = Number(st.data.scan_progress) || 0;
        let mine = null;
        try { mine = JSON.parse(sessionStorage.getItem('raru_verive.search') || 'null'); } catch (e) { /* none */ }
        if (st.data.scan_type && mine && mine.type === st.data.scan_type)
          beginWatching({ ...mine, own: true, percent });
        else if (st.data.scan_type)
          beginWatching({ type: st.data.scan_type, own: false, percent });
        else
          sessionStorage.removeItem('raru_verive.search');
      }
    } catch (e) {
      failure(e);
    }
  }

  // ---- the finds ----------------------------------------------------------

  // How the search the table comes from ended, above the table; nothing
  // while it runs or without a record.
  function showOutcome() {
    const view = L.outcomeView(lastScan);
    const box = $('outcome');
    show(box, !!view && view.kind !== 'running');
    if (!view) return;
    box.className = `outcome ${view.kind}`;
    $('outcome-title').textContent = `${view.title}.`;
    $('outcome-detail').textContent = view.detail;
    const list = $('outcome-unresolved');
    list.replaceChildren(...view.unresolved.map(text => {
      const li = document.createElement('li');
      li.textContent = text;
      return li;
    }));
    show(list, view.unresolved.length > 0);
  }

  function renderRows(note) {
    const body = $('rows');
    const sorted = L.sortRows(rows, sort.key, sort.descending);
    const frag = document.createDocumentFragment();
    for (const row of sorted) {
      const c = L.rowCells(row);
      const tr = document.createElement('tr');
      if (row.collision) tr.className = 'collision';
      const cells = [
        ['Primary', c.primary, 'num'], ['Secondary address', c.secondary, 'mono'],
        ['Identification', c.identification, 'mono'], ['Manufacturer', c.manufacturer, ''],
        ['Version', c.version, 'num'], ['Medium', c.medium, ''],
      ];
      for (const [label, text, cls] of cells) {
        const td = document.createElement('td');
        td.dataset.label = label;
        td.textContent = text;
        if (cls) td.className = cls;
        tr.appendChild(td);
      }
      const td = document.createElement('td');
      td.dataset.label = 'Collision';
      if (row.collision) {
        const badge = document.createElement('span');
        badge.className = 'badge warn';
        badge.textContent = 'Collision';
        badge.title = 'More than one meter answered at this primary address';
        td.appendChild(badge);
      } else {
        td.textContent = 'no';
        td.className = 'muted';
      }
      tr.appendChild(td);
      frag.appendChild(tr);
    }
    body.replaceChildren(frag);
    const collisions = rows.filter(r => r.collision).length;
    const n = rows.length;
    $('summary').textContent = n
      ? `${n} device${n === 1 ? '' : 's'}${collisions ? `, ${collisions} collision${collisions === 1 ? '' : 's'}` : ''}${database ? ` · ${database}` : ''}`
      : (watch ? 'Nothing found yet.'
        : (lastScan && lastScan.outcome === 'failed' ? 'No finds: the search failed.'
          : (note ? 'No finds to show.' : 'No devices found.')));
    show($('legend'), collisions > 0);
    show($('finds'), n > 0);
    $('finds-note').textContent = note ? `The gateway says: ${note}` : '';
    show($('finds-note'), !!note);
    $('download-csv').disabled = $('download-json').disabled = n === 0;
    for (const th of document.querySelectorAll('#finds th')) {
      th.setAttribute('aria-sort', th.dataset.key === sort.key ? (sort.descending ? 'descending' : 'ascending') : 'none');
    }
  }

  // The gateway's note under the table, as renderRows was given it.
  const shownNote = () => ($('finds-note').hidden ? '' : $('finds-note').textContent.replace(/^The gateway says: /, ''));

  function download(text, type, extension) {
    const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '').replace('T', '-');
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `mbus-devices-${stamp}.${extension}`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ---- wiring -------------------------------------------------------------

  function selectTab(kind) {
    const primary = kind === 'primary';
    $('tab-primary').setAttribute('aria-selected', String(primary));
    $('tab-secondary').setAttribute('aria-selected', String(!primary));
    show($('form-primary'), primary);
    show($('form-secondary'), !primary);
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('login-form').addEventListener('submit', login);
    $('logout').addEventListener('click', logout);
    $('tab-primary').addEventListener('click', () => selectTab('primary'));
    $('tab-secondary').addEventListener('click', () => selectTab('secondary'));
    $('form-primary').addEventListener('submit', e => { e.preventDefault(); start('primary'); });
    $('form-secondary').addEventListener('submit', e => { e.preventDefault(); start('secondary'); });
    $('stop').addEventListener('click', stop);
    $('refresh').addEventListener('click', () => { alertBox(''); refresh(); });
    $('download-csv').addEventListener('click', () => download(L.toCsv(L.sortRows(rows, sort.key, sort.descending)), 'text/csv', 'csv'));
    $('download-json').addEventListener('click', () =>
      download(`${JSON.stringify({ database, devices: L.sortRows(rows, sort.key, sort.descending) }, null, 2)}\n`, 'application/json', 'json'));
    for (const th of document.querySelectorAll('#finds th')) {
      th.querySelector('button').addEventListener('click', () => {
        sort = { key: th.dataset.key, descending: sort.key === th.dataset.key ? !sort.descending : false };
        renderRows(shownNote());
      });
    }
    const saved = loadSession();
    if (saved) {
      session = saved;
      enter();
    } else {
      showLogin('');
    }
  });
})();

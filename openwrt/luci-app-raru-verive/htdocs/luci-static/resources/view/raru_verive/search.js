'use strict';
'require view';
'require rpc';
'require poll';
'require ui';
'require session';
'require raru_verive.search-logic as logic';

// The device search inside LuCI: starts and watches a search of the scan
// service raru_verive.scan and shows the finds that the rpcd plugin
// raru_verive.devices reads from the database. The write part of the app's
// ACL (L.hasViewPermission()) may start and stop searches and have the
// service started; the read part only watches.

const SHARED_SCRIPT = '/raru_verive/logic.js';
// How long the view waits for a started service to show its object.
const SERVICE_WAIT_MS = 10000;
const SEARCH_KEY = 'raru_verive.search';

const callStatus = rpc.declare({ object: 'raru_verive.scan', method: 'status' });
const callStartPrimary = rpc.declare({
	object: 'raru_verive.scan', method: 'start_primary', params: [ 'addr_start', 'addr_stop' ]
});
const callStartSecondary = rpc.declare({ object: 'raru_verive.scan', method: 'start_secondary', params: [ 'mask' ] });
const callStop = rpc.declare({ object: 'raru_verive.scan', method: 'stop' });
const callFound = rpc.declare({ object: 'raru_verive.devices', method: 'found' });
const callStartService = rpc.declare({ object: 'raru_verive.devices', method: 'start_service' });

// A call that always resolves, with what its reply means (logic.resolved).
const ask = (fn, ...args) => fn(...args).then(logic.resolved, logic.rejected);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// The standalone page's logic, a plain script of the service's package that
// defines RaruLogic: loaded as it is, once per page.
let shared = null;
function loadShared() {
	shared = shared || new Promise((resolve, reject) => {
		document.head.appendChild(E('script', {
			src: SHARED_SCRIPT,
			load: () => (typeof RaruLogic === 'object') ? resolve()
				: reject(new Error(`${SHARED_SCRIPT} did not define RaruLogic.`)),
			error: () => reject(new Error(`${SHARED_SCRIPT} could not be loaded: the device search needs the page ` +
				'of the raru-verive package in the web root.'))
		}));
	});
	return shared;
}

// The table's columns: sort key, title, and the width class of LuCI's phone
// layout (a meter's card on two lines there).
const columns = [
	[ 'primary', 'Primary', 'col-2' ], [ 'secondary', 'Secondary address', 'col-6' ],
	[ 'identification', 'Identification', 'col-3' ], [ 'manufacturer', 'Manufacturer', 'col-4' ],
	[ 'version', 'Version', 'col-2' ], [ 'medium', 'Medium', 'col-3' ], [ 'collision', 'Collision', 'col-3' ]
];

return view.extend({
	load: function() {
		return loadShared().then(() => Promise.all([ ask(callStatus), ask(callFound) ]));
	},

	render: function([ status, found ]) {
		// What the view shows and watches; `watch` is the search being watched:
		// { type, own, mask, baseline, since, sincePercent, percent, stopping }.
		this.state = {
			rows: [], database: '', note: '', sort: { key: 'primary', descending: false },
			watch: null, busy: false, writable: L.hasViewPermission() === true
		};
		// LuCI's poll leaves a rejected promise unhandled.
		this.tick = () => this.pollTick().catch(e => this.alert(e.message || String(e)));
		const node = E('div', { 'class': 'raru-search' }, [
			E('style', {}, [
				'.raru-search [hidden] { display: none !important; }' +
				'.raru-search .raru-figures { display: flex; flex-wrap: wrap; gap: .4em 1.5em; margin: .5em 0 1em; }' +
				'.raru-search .raru-tools { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; margin: .5em 0; }' +
				'.raru-search .raru-sort { display: none; }' +
				'@media screen and (max-device-width: 600px) { .raru-search .raru-sort { display: inline-block; } }'
			]),
			E('h2', { 'name': 'content' }, [ _('M-Bus device search') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('Finds the meters on the gateway\'s wired M-Bus.') ]),
			this.alertBox = E('div', { 'class': 'alert-message', 'role': 'alert', 'hidden': '' }),
			this.renderSearch(),
			this.renderProgress(),
			this.renderFinds()
		]);
		this.applyAccess();
		this.takeRefresh(status, found);
		return node;
	},

	renderSearch: function() {
		const field = (id, title, value, hint, attrs) => {
			const widget = new ui.Textfield(value, { id, maxlength: attrs.maxlength });
			const frame = widget.render();
			Object.entries(attrs).forEach(([ k, v ]) => frame.querySelector('input').setAttribute(k, v));
			return E('div', { 'class': 'cbi-value' }, [
				E('label', { 'class': 'cbi-value-title', 'for': `widget.${id}` }, [ title ]),
				E('div', { 'class': 'cbi-value-field' }, [ frame, E('div', { 'class': 'cbi-value-description' }, [ hint ]) ])
			]);
		};
		const pane = (kind, title, descr, fields) => {
			const error = E('div', { 'class': 'alert-message warning', 'role': 'alert', 'hidden': '' });
			const button = E('button', {
				'class': 'cbi-button cbi-button-action important', 'id': `raru-start-${kind}`,
				'click': ev => { ev.preventDefault(); this.start(kind); }
			}, [ kind === 'primary' ? _('Start primary search') : _('Start secondary search') ]);
			this.errors = Object.assign(this.errors || {}, { [kind]: error });
			this.startButtons = Object.assign(this.startButtons || {}, { [kind]: button });
			return E('div', { 'data-tab': kind, 'data-tab-title': title }, [
				E('div', { 'class': 'cbi-section-descr' }, [ descr ]), ...fields, error,
				E('div', { 'class': 'cbi-value' }, [ E('div', { 'class': 'cbi-value-field' }, [ button ]) ])
			]);
		};
		const group = E('div', {}, [
			pane('primary', _('Primary addresses'),
				_('Pings every primary address of the range; more than one answer at an address is a collision.'), [
					field('raru-first', _('First address'), '0', _('0 to 250'), { inputmode: 'numeric', size: 4, autocomplete: 'off' }),
					field('raru-last', _('Last address'), '250', _('0 to 250; not below the first'),
						{ inputmode: 'numeric', size: 4, autocomplete: 'off' })
				]),
			pane('secondary', _('Secondary addresses'),
				_('Narrows the mask digit by digit until each probe matches one meter.'), [
					field('raru-mask', _('Mask'), 'FFFFFFFFFFFFFFFF',
						_('16 hexadecimal characters; F matches any digit. The default searches the whole bus.'),
						{ maxlength: 16, spellcheck: 'false', autocomplete: 'off', 'class': 'cbi-input-text raru-mask' })
				])
		]);
		// LuCI's tabs put their menu before the group, so it needs a parent first.
		const tabs = E('div', {}, [ group ]);
		ui.tabs.initTabGroup(group.childNodes);
		this.accessNote = E('div', { 'class': 'alert-message notice', 'hidden': '' });
		return E('div', { 'class': 'cbi-section', 'id': 'raru-new' }, [ E('h3', {}, [ _('New search') ]), tabs, this.accessNote ]);
	},

	renderProgress: function() {
		this.stateLine = E('p', { 'id': 'raru-state', 'role': 'status' }, [ _('No search is running.') ]);
		this.bar = E('div', { 'style': 'width:0%' });
		this.meter = E('div', {
			'class': 'cbi-progressbar', 'title': '–', 'role': 'progressbar', 'aria-label': _('Search progress'),
			'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0
		}, [ this.bar ]);
		this.elapsed = E('span', { 'id': 'raru-elapsed' });
		this.left = E('span', { 'id': 'raru-left' });
		this.stopButton = E('button', {
			'class': 'cbi-button cbi-button-negative', 'id': 'raru-stop', 'disabled': '',
			'click': ev => { ev.preventDefault(); this.stop(); }
		}, [ _('Stop') ]);
		this.serviceLine = E('span', { 'id': 'raru-service' });
		return this.progress = E('div', { 'class': 'cbi-section', 'id': 'raru-progress' }, [
			E('h3', {}, [ _('Progress') ]), this.stateLine, this.meter,
			E('div', { 'class': 'raru-figures' }, [ this.elapsed, this.left ]),
			E('div', { 'class': 'raru-tools' }, [ this.stopButton, this.serviceLine ])
		]);
	},

	renderFinds: function() {
		const button = (id, title, handler) =>
			E('button', { 'class': 'cbi-button cbi-button-neutral', 'id': id, 'click': ev => { ev.preventDefault(); handler(); } }, [ title ]);
		this.summary = E('p', { 'id': 'raru-summary' }, [ _('No search has run yet.') ]);
		this.refreshButton = button('raru-refresh', _('Refresh'), () => { this.alert(''); this.refresh(); });
		this.csvButton = button('raru-csv', _('Download CSV'), () => this.download('csv'));
		this.jsonButton = button('raru-json', _('Download JSON'), () => this.download('json'));
		// LuCI hides a table's titles on a phone: there the order is chosen here.
		this.sortSelect = E('select', {
			'class': 'cbi-input-select raru-sort', 'id': 'raru-sort', 'aria-label': _('Sort by'),
			'change': ev => this.sortBy(ev.target.value.replace(/-desc$/, ''), /-desc$/.test(ev.target.value))
		}, columns.flatMap(([ key, title ]) => [
			E('option', { 'value': key }, [ `${_('Sort by')} ${title}` ]),
			E('option', { 'value': `${key}-desc` }, [ `${_('Sort by')} ${title} ↓` ])
		]));
		this.titles = E('tr', { 'class': 'tr table-titles' }, columns.map(([ key, title, width ]) => E('th', {
			'class': `th ${width}`, 'data-key': key, 'data-sortable-row': 'true', 'tabindex': 0,
			'click': () => this.sortBy(key),
			'keydown': ev => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); this.sortBy(key); } }
		}, [ title ])));
		this.table = E('table', { 'class': 'table', 'id': 'raru-finds', 'hidden': '' }, [ this.titles ]);
		this.legend = E('p', { 'class': 'cbi-section-descr', 'id': 'raru-legend', 'hidden': '' }, [
			E('span', { 'class': 'label warning' }, [ _('Collision') ]), ' ',
			_('More than one meter answered at this primary address, so none of them can be read there. ' +
				'Give each meter its own primary address, or find them by a secondary search.')
		]);
		this.findsNote = E('div', { 'class': 'alert-message warning', 'id': 'raru-finds-note', 'hidden': '' });
		return E('div', { 'class': 'cbi-section', 'id': 'raru-finds-section' }, [
			E('h3', {}, [ _('Found devices') ]), this.summary,
			E('div', { 'class': 'raru-tools' }, [ this.refreshButton, this.csvButton, this.jsonButton, this.sortSelect ]),
			this.table, this.legend, this.findsNote
		]);
	},

	// ---- messages and access -------------------------------------------

	alert: function(text, kind) {
		this.alertBox.textContent = text || '';
		this.alertBox.className = `alert-message ${kind || 'error'}`;
		this.alertBox.hidden = !text;
	},

	fieldError: function(kind, text) {
		this.errors[kind].textContent = text || '';
		this.errors[kind].hidden = !text;
	},

	applyAccess: function() {
		const s = this.state, idle = !s.busy && !s.watch;
		for (const button of Object.values(this.startButtons))
			button.disabled = !idle || !s.writable;
		this.stopButton.disabled = !s.watch || !s.writable || s.watch.stopping;
		// While a search is watched the polls refresh everything already.
		this.refreshButton.disabled = !idle;
		this.accessNote.textContent = logic.accessNote(s.writable);
		this.accessNote.hidden = s.writable;
	},

	// ---- the service on demand -----------------------------------------

	// Resolves once raru_verive.scan answers status; has the service started
	// first when it is not on the bus. Rejects with the reason otherwise.
	serviceUp: async function() {
		let r = await ask(callStatus);
		if (r.kind === 'ok') return r.data;
		if (r.kind !== 'missing') throw new Error(`The scan service did not answer: ${r.message || r.text}.`);
		this.serviceLine.textContent = _('Starting the scan service…');
		const started = await ask(callStartService);
		if (started.kind === 'missing')
			throw new Error('The scan service cannot be started: the rpcd plugin raru_verive.devices is not installed.');
		if (started.kind === 'denied') throw new Error('The scan service is not running, and this login may not start it.');
		if (started.kind !== 'ok') throw new Error(`The scan service could not be started: ${started.message || started.text}.`);
		if (started.data.error) throw new Error(`The scan service could not be started: ${started.data.error}`);
		for (const deadline = Date.now() + SERVICE_WAIT_MS; Date.now() < deadline; await sleep(200)) {
			r = await ask(callStatus);
			if (r.kind === 'ok') {
				this.serviceLine.textContent = logic.serviceText(true);
				return r.data;
			}
		}
		this.serviceLine.textContent = logic.serviceText(false, this.state.writable);
		throw new Error(`The scan service did not come up within ${SERVICE_WAIT_MS / 1000} s` +
			`${started.data.message ? ` (the gateway said: ${started.data.message})` : ''}. ` +
			'Its log (syslog, zido_dava) says why.');
	},

	// ---- starting, stopping, watching ----------------------------------

	start: async function(kind) {
		const input = id => document.getElementById(`widget.${id}`);
		let call, args, mask;
		if (kind === 'primary') {
			const c = RaruLogic.checkRange(input('raru-first').value, input('raru-last').value);
			this.fieldError(kind, c.ok ? '' : c.message);
			if (!c.ok) return input(c.field === 'first' ? 'raru-first' : 'raru-last').focus();
			call = callStartPrimary;
			args = [ c.first, c.last ];
		} else {
			const c = RaruLogic.checkMask(input('raru-mask').value);
			this.fieldError(kind, c.ok ? '' : c.message);
			if (!c.ok) return input('raru-mask').focus();
			input('raru-mask').value = mask = c.mask;
			call = callStartSecondary;
			args = [ mask ];
		}
		this.alert('');
		this.state.busy = true;
		this.applyAccess();
		try {
			await this.serviceUp();
			const before = await ask(callFound);
			const baseline = before.kind === 'ok' ? logic.highestId(before.data.devices) : 0;
			let r = await ask(call, ...args);
			if (r.kind === 'missing') { // gone idle in between: once more
				await this.serviceUp();
				r = await ask(call, ...args);
			}
			if (r.kind === 'denied') throw new Error(`Access denied: this login may not start a ${kind} search.`);
			if (r.kind !== 'ok') throw new Error(`The search was not started: ${r.message || r.text}.`);
			this.serviceLine.textContent = logic.serviceText(true);
			if (r.data.error !== 0) {
				this.alert(`The service refused the search: ${r.data.data} (code ${r.data.error}).`);
				if (r.data.error === 12) await this.refresh(); // show the search that runs
				return;
			}
			Object.assign(this.state, { rows: [], database: '', note: '' });
			this.renderRows();
			this.beginWatching({ type: kind === 'primary' ? 1 : 2, own: true, mask, baseline, percent: 0 });
		} catch (e) {
			this.alert(e.message);
		} finally {
			this.state.busy = false;
			this.applyAccess();
		}
	},

	beginWatching: function({ type, own, mask, baseline = 0, percent, since = Date.now() }) {
		this.state.watch = { type, own, mask, baseline, since, sincePercent: own ? 0 : percent, percent, stopping: false };
		// A reload of the page goes on watching its own search as its own.
		if (own) session.setLocalData(SEARCH_KEY, { type, mask, baseline, since });
		this.progress.classList.add('running');
		this.showProgress();
		this.applyAccess();
		poll.add(this.tick, 1);
	},

	stopWatching: function() {
		this.state.watch = null;
		this.progress.classList.remove('running');
		poll.remove(this.tick);
		// LuCI's poll indicator would say "Paused" with nothing to poll.
		ui.hideIndicator('poll-status');
		this.applyAccess();
	},

	// One status and one found call a second, in one request (LuCI batches
	// the calls of a tick); LuCI's poll sends the next only after this one.
	pollTick: async function() {
		const w = this.state.watch;
		if (!w) return;
		const [ st, found ] = await Promise.all([ ask(callStatus), ask(callFound) ]);
		if (this.state.watch !== w) return;
		if (found.kind === 'ok') this.takeFound(found.data, w.baseline);
		if (st.kind === 'missing') return this.finish('exited');
		if (st.kind === 'denied') {
			this.stopWatching();
			return this.alert('Access denied: this login may no longer see the search (has the session ended?).');
		}
		if (st.kind !== 'ok') return this.alert(`${st.message || st.text} Still trying…`, 'warning');
		if (this.alertBox.classList.contains('warning')) this.alert('');
		if (!st.data.scan_type) return this.finish(w.stopping ? 'stopped' : 'ended');
		w.type = st.data.scan_type;
		w.percent = Number(st.data.scan_progress) || 0;
		this.showProgress();
	},

	showProgress: function() {
		const w = this.state.watch;
		const t = RaruLogic.progressTexts({
			percent: w.percent, now: Date.now(), since: w.since, sincePercent: w.sincePercent, own: w.own,
			reportsProgress: w.type !== 2 || !w.mask || RaruLogic.maskReportsProgress(w.mask)
		});
		this.stateLine.textContent = logic.stateText(w);
		this.setBar(t.width, t.percent);
		this.elapsed.textContent = t.elapsed;
		this.left.textContent = t.left;
	},

	setBar: function(width, text) {
		this.bar.style.width = `${width}%`;
		this.meter.setAttribute('title', text);
		this.meter.setAttribute('aria-valuenow', String(Math.floor(width)));
	},

	finish: async function(how) {
		const w = this.state.watch;
		this.stopWatching();
		session.setLocalData(SEARCH_KEY, null);
		const took = RaruLogic.duration(Date.now() - w.since);
		// The finds once more: the search has written all of them by now.
		const r = await ask(callFound);
		if (r.kind === 'ok') this.takeFound(r.data, w.baseline);
		this.stateLine.textContent = logic.finishText({
			how, type: w.type, own: w.own, took, percent: w.percent, count: this.state.rows.length
		});
		this.serviceLine.textContent = logic.serviceText(how !== 'exited', this.state.writable);
		if (how === 'ended' && w.own && r.kind === 'ok' && !this.state.rows.length && (r.data.devices || []).length)
			this.alert('The search ended without replacing the finds of the last one: it did not run. ' +
				'The service\'s log (syslog, zido_dava) says why.', 'warning');
		const percent = how === 'ended' ? 100 : w.percent;
		this.setBar(percent, `${Math.floor(percent)} %`);
		this.left.textContent = '';
		this.elapsed.textContent = w.own ? `took ${took}` : '';
		this.applyAccess();
	},

	stop: async function() {
		const w = this.state.watch;
		if (!w) return;
		w.stopping = true;
		this.applyAccess();
		this.showProgress();
		const r = await ask(callStop);
		if (r.kind === 'ok' && r.data.error !== 0 && r.data.error !== 6)
			this.alert(`The service did not stop the search: ${r.data.data} (code ${r.data.error}).`);
		else if (r.kind !== 'ok') {
			w.stopping = false;
			this.alert(r.kind === 'denied' ? 'Access denied: this login may not stop a search.'
				: `The search was not stopped: ${r.message || r.text}.`);
			this.applyAccess();
		}
	},

	// The service's state and the finds as they are now.
	refresh: async function() {
		this.state.busy = true;
		this.applyAccess();
		const [ st, found ] = await Promise.all([ ask(callStatus), ask(callFound) ]);
		this.state.busy = false;
		this.takeRefresh(st, found);
		this.applyAccess();
	},

	takeRefresh: function(st, found) {
		if (this.state.watch) return;
		if (found.kind === 'ok') this.takeFound(found.data, 0);
		else if (found.kind === 'denied') this.alert('Access denied: this login may not read the finds.');
		else this.alert(`The finds could not be read: ${found.message || found.text}.`);
		if (st.kind === 'missing') return void (this.serviceLine.textContent = logic.serviceText(false, this.state.writable));
		if (st.kind !== 'ok') return this.alert(`The scan service did not answer: ${st.message || st.text}.`);
		this.serviceLine.textContent = logic.serviceText(true);
		const percent = Number(st.data.scan_progress) || 0;
		const mine = session.getLocalData(SEARCH_KEY);
		if (st.data.scan_type && mine && mine.type === st.data.scan_type)
			this.beginWatching({ ...mine, own: true, percent });
		else if (st.data.scan_type)
			this.beginWatching({ type: st.data.scan_type, own: false, percent });
		else
			session.setLocalData(SEARCH_KEY, null);
	},

	// ---- the finds -----------------------------------------------------

	takeFound: function(data, baseline) {
		const fresh = logic.rowsAfter(data.devices, baseline);
		Object.assign(this.state, { rows: fresh, database: data.database || '', note: data.error && !fresh.length ? data.error : '' });
		this.renderRows();
	},

	sortBy: function(key, descending) {
		const s = this.state.sort;
		this.state.sort = { key, descending: descending ?? (s.key === key ? !s.descending : false) };
		this.renderRows();
	},

	renderRows: function() {
		const s = this.state;
		const sorted = RaruLogic.sortRows(s.rows, s.sort.key, s.sort.descending);
		const rows = sorted.map((row, i) => {
			const c = RaruLogic.rowCells(row);
			const content = {
				...c, primary: String(c.primary),
				collision: row.collision ? E('span', {
					'class': 'label warning', 'title': _('More than one meter answered at this primary address')
				}, [ _('Collision') ]) : 'no'
			};
			return E('tr', { 'class': `tr cbi-rowstyle-${i % 2 ? 2 : 1}` }, columns.map(([ key, title, width ]) =>
				E('td', { 'class': `td ${width}`, 'data-title': title }, [ content[key] ])));
		});
		this.table.replaceChildren(this.titles, ...rows);
		const collisions = s.rows.filter(r => r.collision).length;
		this.summary.textContent = logic.summaryText({
			count: s.rows.length, collisions, database: s.database, watching: !!s.watch, note: s.note
		});
		this.table.hidden = !s.rows.length;
		this.legend.hidden = !collisions;
		this.findsNote.textContent = s.note ? `The gateway says: ${s.note}` : '';
		this.findsNote.hidden = !s.note;
		this.csvButton.disabled = this.jsonButton.disabled = !s.rows.length;
		for (const th of this.titles.children) {
			const on = th.dataset.key === s.sort.key;
			th.setAttribute('aria-sort', on ? (s.sort.descending ? 'descending' : 'ascending') : 'none');
			th.toggleAttribute('data-sort-direction', on);
			if (on) th.setAttribute('data-sort-direction', s.sort.descending ? 'desc' : 'asc');
		}
		this.sortSelect.value = `${s.sort.key}${s.sort.descending ? '-desc' : ''}`;
	},

	download: function(extension) {
		const s = this.state, rows = RaruLogic.sortRows(s.rows, s.sort.key, s.sort.descending);
		const text = extension === 'csv' ? logic.toCsv(rows) : `${JSON.stringify({ database: s.database, devices: rows }, null, 2)}\n`;
		const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '').replace('T', '-');
		const url = URL.createObjectURL(new Blob([ text ], { type: extension === 'csv' ? 'text/csv' : 'application/json' }));
		const a = E('a', { 'href': url, 'download': `mbus-devices-${stamp}.${extension}`, 'hidden': '' });
		document.body.appendChild(a);
		a.click();
		a.remove();
		setTimeout(() => URL.revokeObjectURL(url), 1000);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});

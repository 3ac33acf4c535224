'use strict';
'require view';
'require poll';
'require ui';
'require session';
'require raru_verive.search-logic as logic';
'require raru_verive.calls as calls';
'require raru_verive.finds as finds';

// The device search inside LuCI: starts and watches a search of the scan
// service raru_verive.scan and shows the finds that the rpcd plugin
// raru_verive.devices reads from the database. The write part of the app's
// ACL (L.hasViewPermission()) may start and stop searches and have the
// service started; the read part only watches.

const SHARED_SCRIPT = '/raru_verive/logic.js';
const SEARCH_KEY = 'raru_verive.search';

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

return view.extend({
	load: function() {
		return loadShared().then(() => Promise.all([ calls.status(), calls.found() ]));
	},

	render: function([ status, found ]) {
		// What the view shows and watches; `watch` is the search being watched:
		// { type, own, mask, baseline, since, sincePercent, percent, stopping }.
		this.state = { rows: [], database: '', note: '', watch: null, busy: false, writable: L.hasViewPermission() === true };
		this.finds = finds.section(() => { this.alert(''); this.refresh(); });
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
			this.finds.node
		]);
		this.applyAccess();
		this.takeRefresh(status, found);
		return node;
	},

	renderSearch: function() {
		const field = (id, title, value, hint, attrs) => {
			const widget = new ui.Textfield(value, { id, maxlength: attrs.maxlength });
			const frame = widget.render();
			const input = frame.querySelector('input');
			Object.entries(attrs).forEach(([ k, v ]) => input.setAttribute(k, v));
			this.inputs = [ ...(this.inputs || []), input ];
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
		// As LuCI's read-only mode shows a form: nothing to fill in.
		for (const input of this.inputs)
			input.readOnly = !s.writable;
		this.stopButton.disabled = !s.watch || !s.writable || s.watch.stopping;
		// While a search is watched the polls refresh everything already.
		this.finds.refreshButton.disabled = !idle;
		this.accessNote.textContent = logic.accessNote(s.writable);
		this.accessNote.hidden = s.writable;
	},

	// Has the service started when it is not running, saying so meanwhile.
	serviceUp: async function() {
		try {
			await calls.serviceUp(() => { this.serviceLine.textContent = _('Starting the scan service…'); });
			this.serviceLine.textContent = logic.serviceText(true);
		} catch (e) {
			this.serviceLine.textContent = logic.serviceText(false, this.state.writable);
			throw e;
		}
	},

	// ---- starting, stopping, watching ----------------------------------

	start: async function(kind) {
		const input = id => document.getElementById(`widget.${id}`);
		let call, args, mask;
		if (kind === 'primary') {
			const c = RaruLogic.checkRange(input('raru-first').value, input('raru-last').value);
			this.fieldError(kind, c.ok ? '' : c.message);
			if (!c.ok) return input(c.field === 'first' ? 'raru-first' : 'raru-last').focus();
			call = calls.startPrimary;
			args = [ c.first, c.last ];
		} else {
			const c = RaruLogic.checkMask(input('raru-mask').value);
			this.fieldError(kind, c.ok ? '' : c.message);
			if (!c.ok) return input('raru-mask').focus();
			input('raru-mask').value = mask = c.mask;
			call = calls.startSecondary;
			args = [ mask ];
		}
		this.alert('');
		this.state.busy = true;
		this.applyAccess();
		try {
			await this.serviceUp();
			const before = await calls.found();
			const baseline = before.kind === 'ok' ? logic.highestId(before.data.devices) : 0;
			let r = await call(...args);
			if (r.kind === 'missing') { // gone idle in between: once more
				await this.serviceUp();
				r = await call(...args);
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
			this.showFinds();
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
		this.showFinds();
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
		const [ st, found ] = await Promise.all([ calls.status(), calls.found() ]);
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
		const r = await calls.found();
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
		const r = await calls.stop();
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
		const [ st, found ] = await Promise.all([ calls.status(), calls.found() ]);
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
		const rows = logic.rowsAfter(data.devices, baseline);
		Object.assign(this.state, { rows, database: data.database || '', note: data.error && !rows.length ? data.error : '' });
		this.showFinds();
	},

	showFinds: function() {
		const s = this.state;
		this.finds.show({ rows: s.rows, database: s.database, note: s.note, watching: !!s.watch });
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});

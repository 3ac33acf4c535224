'use strict';
'require view';
'require poll';
'require ui';
'require rpc';
'require session';
'require raru_verive.logic as logic';
'require raru_verive.calls as calls';
'require raru_verive.state as search';
'require raru_verive.screen as screen';
'require raru_verive.follow as follow';
'require raru_verive.finds as finds';
'require raru_verive.luci.table as table';

// The device search inside LuCI: the search the standalone page offers
// (the shared modules raru_verive/*.js: its state, actions, polling and
// every text), in LuCI's widgets, over LuCI's rpc and login. The write part
// of the app's ACL (L.hasViewPermission()) may start and stop searches and
// have the service started; the read part only watches.

const SEARCH_KEY = 'raru_verive.search';

// The calls over LuCI's rpc, each declared once.
const declared = new Map();
function invoke(call, args) {
	const key = `${call.object}.${call.method}`;
	if (!declared.has(key)) declared.set(key, rpc.declare({ object: call.object, method: call.method, params: call.params }));
	return declared.get(key)(...call.params.map(p => args[p])).then(logic.resolved, logic.rejected);
}

return view.extend({
	render: function() {
		const writable = L.hasViewPermission() === true;
		const app = this.app = {
			state: search.create({
				status: true, found: true, scanFound: true, startPrimary: writable, startSecondary: writable, stop: writable, startService: writable
			}),
			calls: calls.bind(invoke),
			// LuCI's poll sends the next round only after this one; its
			// indicator would say "Paused" with nothing to poll.
			poller: {
				add: fn => poll.add(fn, 1),
				remove: fn => { poll.remove(fn); ui.hideIndicator('poll-status'); }
			},
			saved: { get: () => session.getLocalData(SEARCH_KEY), set: v => session.setLocalData(SEARCH_KEY, v) },
			render: () => this.draw(),
			gone: () => {}, // LuCI's rpc sees an ended session itself
			now: () => Date.now()
		};
		const state = app.state;
		this.finds = table.section({
			refresh: () => { state.alert = { text: '', kind: '' }; search.refresh(app); },
			csv: () => finds.offer('csv', state.finds, state.sort, app.now()),
			json: () => finds.offer('json', state.finds, state.sort, app.now()),
			sort: (key, descending) => { search.sortBy(state, key, descending); this.draw(); }
		});
		this.node = E('div', { 'class': 'raru-search' }, [
			E('style', {}, [
				'.raru-search [hidden] { display: none !important; }' +
				'.raru-search .raru-figures { display: flex; flex-wrap: wrap; gap: .4em 1.5em; margin: .5em 0 1em; }' +
				'.raru-search .raru-tools { display: flex; flex-wrap: wrap; gap: .5em; align-items: center; margin: .5em 0; }' +
				'.raru-search .raru-sort { display: none; }' +
				'.raru-search #raru-outcome ul { margin: .4em 0 0 1.2em; }' +
				'@media screen and (max-device-width: 600px) { .raru-search .raru-sort { display: inline-block; }' +
				// Nothing can be started while a search runs: its finds come first.
				' .raru-search.searching #raru-new { display: none; } }'
			]),
			E('h2', { 'name': 'content' }, [ _('M-Bus device search') ]),
			E('div', { 'class': 'cbi-map-descr' }, [ _('Finds the meters on the gateway\'s wired M-Bus.') ]),
			this.alertBox = E('div', { 'class': 'alert-message', 'role': 'alert', 'hidden': '' }),
			this.renderSearch(),
			this.renderProgress(),
			this.finds.node
		]);
		this.draw();
		search.refresh(app);
		return this.node;
	},

	renderSearch: function() {
		this.inputs = {};
		const field = (id, title, value, hint, attrs) => {
			const widget = new ui.Textfield(value, { id: `raru-${id}`, maxlength: attrs.maxlength });
			const frame = widget.render();
			const input = this.inputs[id] = frame.querySelector('input');
			Object.entries(attrs).forEach(([ k, v ]) => input.setAttribute(k, v));
			return E('div', { 'class': 'cbi-value' }, [
				E('label', { 'class': 'cbi-value-title', 'for': `widget.raru-${id}` }, [ title ]),
				E('div', { 'class': 'cbi-value-field' }, [ frame, E('div', { 'class': 'cbi-value-description' }, [ hint ]) ])
			]);
		};
		this.errors = {};
		this.startButtons = {};
		const pane = (kind, title, descr, fields, values) => {
			const error = this.errors[kind] = E('div', { 'class': 'alert-message warning', 'role': 'alert', 'hidden': '' });
			const button = this.startButtons[kind] = E('button', {
				'class': 'cbi-button cbi-button-action important', 'id': `raru-start-${kind}`,
				'click': ev => { ev.preventDefault(); this.start(kind, values()); }
			}, [ kind === 'primary' ? _('Start primary search') : _('Start secondary search') ]);
			return E('div', { 'data-tab': kind, 'data-tab-title': title }, [
				E('div', { 'class': 'cbi-section-descr' }, [ descr ]), ...fields, error,
				E('div', { 'class': 'cbi-value' }, [ E('div', { 'class': 'cbi-value-field' }, [ button ]) ])
			]);
		};
		const numeric = { inputmode: 'numeric', size: 4, autocomplete: 'off' };
		const group = E('div', {}, [
			pane('primary', _('Primary addresses'),
				_('Pings every primary address of the range; more than one answer at an address is a collision.'), [
					field('first', _('First address'), '0', _('0 to 250'), numeric),
					field('last', _('Last address'), '250', _('0 to 250; not below the first'), numeric)
				], () => ({ first: this.inputs.first.value, last: this.inputs.last.value })),
			pane('secondary', _('Secondary addresses'),
				_('Narrows the mask digit by digit until each probe matches one meter.'), [
					field('mask', _('Mask'), logic.ANY_MASK,
						_('16 hexadecimal characters; F matches any digit. The default searches the whole bus.'),
						{ maxlength: 16, spellcheck: 'false', autocomplete: 'off', 'class': 'cbi-input-text raru-mask' })
				], () => ({ mask: this.inputs.mask.value }))
		]);
		// LuCI's tabs put their menu before the group, so it needs a parent first.
		const tabs = E('div', {}, [ group ]);
		ui.tabs.initTabGroup(group.childNodes);
		this.accessNote = E('div', { 'class': 'alert-message notice', 'hidden': '' });
		return E('div', { 'class': 'cbi-section', 'id': 'raru-new' }, [ E('h3', {}, [ _('New search') ]), tabs, this.accessNote ]);
	},

	renderProgress: function() {
		this.stateLine = E('p', { 'id': 'raru-state', 'role': 'status' });
		this.bar = E('div', { 'style': 'width:0%' });
		this.meter = E('div', {
			'class': 'cbi-progressbar', 'title': '–', 'role': 'progressbar', 'aria-label': _('Search progress'),
			'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0
		}, [ this.bar ]);
		this.elapsed = E('span', { 'id': 'raru-elapsed' });
		this.left = E('span', { 'id': 'raru-left' });
		this.stopButton = E('button', {
			'class': 'cbi-button cbi-button-negative', 'id': 'raru-stop', 'disabled': '',
			'click': ev => { ev.preventDefault(); search.stop(this.app); }
		}, [ _('Stop') ]);
		this.serviceLine = E('span', { 'id': 'raru-service' });
		return this.progress = E('div', { 'class': 'cbi-section', 'id': 'raru-progress' }, [
			E('h3', {}, [ _('Progress') ]), this.stateLine, this.meter,
			E('div', { 'class': 'raru-figures' }, [ this.elapsed, this.left ]),
			E('div', { 'class': 'raru-tools' }, [ this.stopButton, this.serviceLine ])
		]);
	},

	start: function(kind, values) {
		const c = search.check(this.app.state, kind, values);
		this.draw();
		if (!c.ok) return this.inputs[c.field].focus();
		if (c.mask) this.inputs.mask.value = c.mask;
		search.start(this.app, c);
	},

	// Puts the screen of the state into the view.
	draw: function() {
		const s = screen.screen(this.app.state, this.app.now(), -new Date().getTimezoneOffset());
		this.node.classList.toggle('searching', s.searching);
		this.alertBox.textContent = s.alert.text;
		this.alertBox.className = `alert-message ${s.alert.kind === 'warn' ? 'warning' : 'error'}`;
		this.alertBox.hidden = !s.alert.text;
		for (const kind of [ 'primary', 'secondary' ]) {
			this.errors[kind].textContent = s.errors[kind];
			this.errors[kind].hidden = !s.errors[kind];
			this.startButtons[kind].disabled = !s.enabled[kind === 'primary' ? 'startPrimary' : 'startSecondary'];
		}
		// As LuCI's read-only mode shows a form: nothing to fill in.
		for (const input of Object.values(this.inputs)) input.readOnly = s.readOnly;
		this.accessNote.textContent = s.accessNote;
		this.accessNote.hidden = !s.accessNote;

		const p = s.progress;
		for (const phase of [ 'running', 'done', 'incomplete', 'stopped', 'failed' ])
			this.progress.classList.toggle(phase, p.phase === phase);
		this.stateLine.textContent = p.line;
		this.bar.style.width = `${p.width}%`;
		this.meter.setAttribute('title', p.percent || '–');
		this.meter.setAttribute('aria-valuenow', String(Math.floor(p.width)));
		this.elapsed.textContent = p.elapsed;
		this.left.textContent = p.left;
		this.stopButton.disabled = !s.enabled.stop;
		this.serviceLine.textContent = s.service;
		this.finds.show(s);
	},

	handleSave: null,
	handleSaveApply: null,
	handleReset: null
});

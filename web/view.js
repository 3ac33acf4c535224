'use strict';
'require baseclass';
'require raru_verive.state as search';
'require raru_verive.screen as screen';
'require raru_verive.finds as finds';
'require raru_verive.follow as follow';
'require raru_verive.calls as calls';
'require page.session as session';

// The standalone device-search page: its own login, and the screen of the
// shared search (raru_verive/screen.js) put into the markup of index.html.
// Everything shown comes from the one state object; the page adds to it
// `session` (the login, or null) and `login` (the login form's message).

const $ = id => document.getElementById(id);
const show = (el, on) => { el.hidden = !on; };

// The table's columns: sort key and label (also a card's label on a phone).
const columns = [
	[ 'primary', 'Primary', 'num' ], [ 'secondary', 'Secondary address', 'mono' ],
	[ 'identification', 'Identification', 'mono' ], [ 'manufacturer', 'Manufacturer', '' ],
	[ 'version', 'Version', 'mono' ], [ 'medium', 'Medium', '' ], [ 'collision', 'Collision', '' ],
];
const markTitles = {
	answered: 'More than one meter answered at this primary address',
	shared: 'Other meters found have this primary address too',
};

function tableRow({ mark, cells }) {
	const tr = document.createElement('tr');
	if (mark) tr.className = 'collision';
	for (const [ key, label, cls ] of columns) {
		const td = document.createElement('td');
		td.dataset.label = label;
		if (key !== 'collision') {
			td.textContent = cells[key];
			td.className = cls;
		} else if (mark) {
			const badge = document.createElement('span');
			badge.className = 'badge warn';
			badge.textContent = 'Collision';
			badge.title = markTitles[mark];
			td.appendChild(badge);
		} else {
			td.textContent = 'no';
			td.className = 'muted';
		}
		tr.appendChild(td);
	}
	return tr;
}

function renderLogin(state) {
	const m = $('login-message');
	m.textContent = state.login.text;
	m.className = `note ${state.login.kind}`;
	show(m, !!state.login.text);
}

function render(app) {
	const { state } = app;
	show($('login-view'), !state.session);
	show($('main-view'), !!state.session);
	show($('who'), !!state.session);
	if (!state.session) return renderLogin(state);
	$('who-name').textContent = state.session.username;
	const s = screen.screen(state, app.now(), -new Date().getTimezoneOffset());

	$('main-view').classList.toggle('searching', s.searching);
	const p = s.progress, card = $('progress-card');
	for (const phase of [ 'running', 'done', 'incomplete', 'stopped', 'failed' ]) card.classList.toggle(phase, p.phase === phase);
	$('state').textContent = p.line;
	$('bar').style.width = `${p.width}%`;
	card.querySelector('.meter').setAttribute('aria-valuenow', String(Math.floor(p.width)));
	$('percent').textContent = p.percent;
	$('elapsed').textContent = p.elapsed;
	$('left').textContent = p.left;
	$('service').textContent = s.service;

	$('alert').textContent = s.alert.text;
	$('alert').className = `alert ${s.alert.kind}`;
	show($('alert'), !!s.alert.text);
	for (const kind of [ 'primary', 'secondary' ]) {
		$(`${kind}-error`).textContent = s.errors[kind];
		show($(`${kind}-error`), !!s.errors[kind]);
	}
	$('start-primary').disabled = !s.enabled.startPrimary;
	$('start-secondary').disabled = !s.enabled.startSecondary;
	$('stop').disabled = !s.enabled.stop;
	$('refresh').disabled = !s.enabled.refresh;
	$('download-csv').disabled = $('download-json').disabled = !s.enabled.downloads;
	for (const id of [ 'first', 'last', 'mask' ]) $(id).readOnly = s.readOnly;
	$('access-note').textContent = s.accessNote;
	show($('access-note'), !!s.accessNote);

	const box = $('outcome');
	show(box, !!s.outcome);
	if (s.outcome) {
		box.className = `outcome ${s.outcome.kind}`;
		$('outcome-title').textContent = `${s.outcome.title}.`;
		$('outcome-detail').textContent = s.outcome.detail;
		$('outcome-unresolved').replaceChildren(...s.outcome.unresolved.map(text => {
			const li = document.createElement('li');
			li.textContent = text;
			return li;
		}));
		show($('outcome-unresolved'), s.outcome.unresolved.length > 0);
	}
	$('summary').textContent = s.summary;
	$('rows').replaceChildren(...s.items.map(tableRow));
	show($('finds'), s.items.length > 0);
	show($('legend'), s.legend.answered || s.legend.shared);
	show($('legend-answered'), s.legend.answered);
	show($('legend-shared'), s.legend.shared);
	$('finds-note').textContent = s.note;
	show($('finds-note'), !!s.note);
	for (const th of document.querySelectorAll('#finds th'))
		th.setAttribute('aria-sort', th.dataset.key === s.sort.key ? (s.sort.descending ? 'descending' : 'ascending') : 'none');
}

// The login form, with `text` above it; nothing of the last login stays.
function showLogin(app, text, kind = 'info') {
	follow.end(app);
	app.state.session = null;
	app.state.login = { text, kind };
	render(app);
	$('login-password').value = '';
	if (document.activeElement === document.body || !document.activeElement) $('login-user').focus();
}

function enter(app, s) {
	follow.end(app);
	search.reset(app.state, session.access(s));
	Object.assign(app.state, { session: s, login: { text: '', kind: 'info' } });
	app.calls = calls.bind(session.transport(s));
	render(app);
	search.refresh(app);
}

function selectTab(kind) {
	const primary = kind === 'primary';
	$('tab-primary').setAttribute('aria-selected', String(primary));
	$('tab-secondary').setAttribute('aria-selected', String(!primary));
	show($('form-primary'), primary);
	show($('form-secondary'), !primary);
}

function wire(app) {
	const { state } = app;
	const on = (id, event, handler) => $(id).addEventListener(event, handler);
	on('login-form', 'submit', async e => {
		e.preventDefault();
		$('login-submit').disabled = true;
		const r = await session.login($('login-user').value.trim(), $('login-password').value);
		$('login-submit').disabled = false;
		if (r.session) enter(app, r.session);
		else showLogin(app, r.message, 'error');
	});
	on('logout', 'click', () => {
		const s = state.session;
		showLogin(app, 'You have logged out.');
		session.logout(s);
	});
	on('tab-primary', 'click', () => selectTab('primary'));
	on('tab-secondary', 'click', () => selectTab('secondary'));
	const submit = (kind, values) => {
		const c = search.check(state, kind, values());
		render(app);
		if (!c.ok) return $(c.field).focus();
		if (c.mask) $('mask').value = c.mask;
		search.start(app, c);
	};
	on('form-primary', 'submit', e => { e.preventDefault(); submit('primary', () => ({ first: $('first').value, last: $('last').value })); });
	on('form-secondary', 'submit', e => { e.preventDefault(); submit('secondary', () => ({ mask: $('mask').value })); });
	on('stop', 'click', () => search.stop(app));
	on('refresh', 'click', () => {
		state.alert = { text: '', kind: '' };
		search.refresh(app);
	});
	on('download-csv', 'click', () => finds.offer('csv', state.finds, state.sort, app.now()));
	on('download-json', 'click', () => finds.offer('json', state.finds, state.sort, app.now()));
	for (const th of document.querySelectorAll('#finds th')) {
		th.querySelector('button').addEventListener('click', () => {
			search.sortBy(state, th.dataset.key);
			render(app);
		});
	}
}

// Starts the page (load.js calls it once the modules are in).
function main() {
	const state = Object.assign(search.create(session.access({ acl: {} })), { session: null, login: { text: '', kind: 'info' } });
	const app = {
		state, calls: null, poller: follow.timer(), saved: session.saved, now: () => Date.now(),
		render: () => render(app),
		gone: () => {
			session.forget();
			showLogin(app, 'Your session has expired or was ended. Log in again to go on.', 'warn');
		},
	};
	wire(app);
	const saved = session.restore();
	if (saved) enter(app, saved);
	else showLogin(app, '');
}

return baseclass.extend({ main });

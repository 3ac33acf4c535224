'use strict';
'require baseclass';
'require raru_verive.logic as logic';
'require raru_verive.finds as finds';
'require raru_verive.calls as calls';
'require raru_verive.follow as follow';

// The one state object of the device search and the actions that change
// it: check and start a search, stop it, refresh. The screen is drawn from
// the state alone (raru_verive/screen.js).
//
// Actions take `app`, what the front end (the page or the LuCI view) gives:
//   state    the object made by create()
//   calls    calls.bind() over its transport
//   poller   { add(fn), remove(fn) }: runs follow's poll rounds
//   saved    { get(), set(value) }: where a search this client started is
//            remembered across a reload (null: none)
//   render() draws the screen from the state
//   gone()   the session has ended (the page: back to its login)
//   now()    the time in ms

const noAlert = () => ({ text: '', kind: '' });
const noFinds = () => ({ read: false, rows: [], lastScan: null, database: '', note: '' });

// A fresh state. access: what the login may call, { startPrimary,
// startSecondary, stop, status, found, startService } as booleans.
function create(access) {
	return {
		access,
		busy: false,        // a start waits for the gateway
		watch: null,        // the search followed (follow.begin)
		ended: null,        // how the last followed search ended (follow's finish)
		finds: noFinds(),   // { read, rows, lastScan, database, note } of found (the plugin's, the service's)
		sort: { key: 'primary', descending: false },
		service: '',        // '' unknown, 'starting', 'running', 'idle', 'down'
		alert: noAlert(),   // { text, kind: 'error' | 'warn' }
		errors: { primary: '', secondary: '' },
	};
}

// Forgets what is shown (a new login), keeping the access and the order.
function reset(state, access = state.access) {
	Object.assign(state, create(access), { sort: state.sort });
}

// Checks what was typed for a search of `kind` ('primary': values { first,
// last }; 'secondary': { mask }) and says why not in state.errors. Returns
// { ok: true, kind, first, last } or { ok: true, kind, mask } (the mask as it
// is sent), or { ok: false, field: 'first' | 'last' | 'mask' }.
function check(state, kind, values) {
	if (kind === 'primary') {
		const c = logic.checkRange(values.first, values.last);
		state.errors.primary = c.ok ? '' : c.message;
		return c.ok ? { ok: true, kind, first: c.first, last: c.last } : { ok: false, field: c.field };
	}
	const c = logic.checkMask(values.mask);
	state.errors.secondary = c.ok ? '' : c.message;
	return c.ok ? { ok: true, kind, mask: c.mask } : { ok: false, field: 'mask' };
}

// Starts the search `c` (an accepted check()), the service first if need be,
// and follows it.
async function start(app, c) {
	const { state } = app;
	state.alert = noAlert();
	state.busy = true;
	app.render();
	try {
		await calls.serviceUp(app);
		const before = await app.calls.found();
		const baseline = before.kind === 'ok' ? finds.highestId(before.data.devices) : 0;
		const send = () => (c.kind === 'primary' ? app.calls.startPrimary(c.first, c.last) : app.calls.startSecondary(c.mask));
		let r = await send();
		if (r.kind === 'missing') { // gone idle in between: once more
			await calls.serviceUp(app);
			r = await send();
		}
		if (r.kind === 'denied') throw new Error(`Access denied: this login may not start a ${c.kind} search.`);
		if (r.kind !== 'ok') throw new Error(`The search was not started: ${r.message || r.text}.`);
		state.service = 'running';
		if (r.data.error !== logic.CODES.OK) {
			state.alert = { text: `The service refused the search: ${r.data.data} (code ${r.data.error}).`, kind: 'error' };
			if (r.data.error === logic.CODES.IN_PROGRESS) await refresh(app); // show the search that runs
			return;
		}
		state.finds = noFinds();
		follow.begin(app, { type: c.kind === 'primary' ? 1 : 2, own: true, mask: c.mask, baseline });
	} catch (e) {
		calls.failure(app, e);
	} finally {
		state.busy = false;
		app.render();
	}
}

// Asks the service to stop the followed search; the polls see it end.
async function stop(app) {
	const { state } = app, w = state.watch;
	if (!w) return;
	w.stopping = true;
	app.render();
	try {
		const r = await app.calls.stop();
		if (r.kind === 'ok' && r.data.error !== logic.CODES.OK && r.data.error !== logic.CODES.NOT_ACTIVE) {
			state.alert = { text: `The service did not stop the search: ${r.data.data} (code ${r.data.error}).`, kind: 'error' };
		} else if (r.kind !== 'ok') {
			w.stopping = false;
			state.alert = {
				text: r.kind === 'denied' ? 'Access denied: this login may not stop a search.'
					: `The search was not stopped: ${r.message || r.text}.`, kind: 'error',
			};
		}
	} catch (e) {
		w.stopping = false;
		calls.failure(app, e);
	}
	app.render();
}

// The service's state and the finds as they are now; follows a search that
// runs (as this client's own when it started it before a reload).
async function refresh(app) {
	const { state } = app;
	try {
		const [ st, found ] = await Promise.all([
			state.access.status ? app.calls.status() : null,
			state.access.found ? app.calls.found() : null,
		]);
		if (state.watch) return; // its polls show all of it
		if (found && found.kind === 'ok') state.finds = finds.taken(found.data, 0);
		else if (found)
			state.alert = {
				text: found.kind === 'denied' ? 'Access denied: this login may not read the finds.'
					: `The finds could not be read: ${found.message || found.text}.`, kind: 'error',
			};
		if (!st) return;
		if (st.kind === 'missing') {
			state.service = 'idle';
		} else if (st.kind !== 'ok') {
			state.alert = { text: `The scan service did not answer: ${st.message || st.text}.`, kind: 'error' };
		} else {
			state.service = 'running';
			const type = st.data.scan_type, percent = Number(st.data.scan_progress) || 0;
			const mine = app.saved.get();
			if (type && mine && mine.type === type) follow.begin(app, { ...mine, own: true, percent });
			else if (type) follow.begin(app, { type, own: false, percent });
			else app.saved.set(null);
		}
	} catch (e) {
		calls.failure(app, e);
	} finally {
		app.render();
	}
}

// Orders the table by `key`: the same key again turns the order round.
function sortBy(state, key, descending) {
	state.sort = { key, descending: descending ?? (state.sort.key === key ? !state.sort.descending : false) };
}

return baseclass.extend({ create, reset, check, start, stop, refresh, sortBy });

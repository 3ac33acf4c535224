'use strict';
'require baseclass';
'require raru_verive.logic as logic';
'require raru_verive.finds as finds';
'require raru_verive.calls as calls';

// Following a running search: what one poll round asks the gateway and how
// its replies update the state, until the search is over and its finds and
// outcome are taken once more. A round asks the running service's found
// for the rows after the last one held (answered from memory: no process
// is started, no table read); where the service has no found (an older
// one) or the login may not call it, status and the plugin's found with the
// same key instead. At the end the plugin's found once, for what the
// service did not hold and the database's path. The rounds are driven by
// app.poller, { add(fn), remove(fn) }: LuCI's poll in the view, timer()
// below on the page. Everything that changes when the search is followed
// another way lives here.

// The page's rounds: about twice a second, the next sent only after the
// replies to the last (and no sooner than POLL_MS after it was sent), so a
// slow gateway never has more than one request of each kind open.
const POLL_MS = 500;
const MIN_GAP_MS = 100;

// A poller running one function at a time in such rounds.
function timer() {
	let current = null;
	return {
		add(fn) {
			const token = current = {};
			const loop = async () => {
				const sentAt = Date.now();
				await fn();
				if (current === token)
					setTimeout(() => current === token && loop(), Math.max(MIN_GAP_MS, POLL_MS - (Date.now() - sentAt)));
			};
			loop();
		},
		remove() { current = null; },
	};
}

const tickOf = app => app.tick || (app.tick = () => round(app));

// Which scan a last_scan record is of: rows of another one are not the
// rows held, even where their keys follow (keys start anew with a new
// database file).
const scanOf = last => (last && last.started
	? JSON.stringify([ last.type, last.started, last.mask, last.addr_start, last.addr_stop ]) : '');

// ubus's status for a method the object does not have.
const METHOD_NOT_FOUND = 3;

// Starts following a search: `type` 1 or 2, `own` when this client started
// it (a reload goes on following it as its own: app.saved keeps it),
// `baseline` the highest row key of the search before, `percent` its
// progress now, `since` when this client started it. The finds held go
// on from their last row.
function begin(app, { type, own, mask, baseline = 0, percent = 0, since = app.now() }) {
	const { state } = app;
	end(app);
	state.watch = {
		type, own, mask, baseline, since, sincePercent: own ? 0 : percent, percent, stopping: false,
		live: !!state.access.scanFound, after: finds.highestId(state.finds.rows), scan: scanOf(state.finds.lastScan),
	};
	state.ended = null;
	if (own) app.saved.set({ type, mask, baseline, since });
	app.poller.add(tickOf(app));
	app.render();
}

// Stops following (the search itself goes on).
function end(app) {
	app.state.watch = null;
	app.poller.remove(tickOf(app));
}

// Takes the reply of a found with w.after (the service's or the plugin's)
// into the finds. Rows of another scan than those held mean that a new
// search has started (someone else's: this one is over and its table was
// emptied), and the rows start over; a reply whose rows do not follow the
// key sent has started over itself. Gives false when the rows must be
// asked for again from the start.
function take(app, w, data, kind) {
	const { state } = app;
	const scan = scanOf(data.last_scan);
	if (scan && w.scan && scan !== w.scan) {
		w.scan = scan;
		const last = data.last_scan;
		state.finds = { ...state.finds, rows: [], lastScan: last };
		Object.assign(w, { own: false, stopping: false, mask: last.mask, since: app.now(), sincePercent: Number(data.scan_progress) || 0 });
		app.saved.set(null);
		if (w.after > 0 && data.after === w.after) {
			w.after = 0;
			return false;
		}
	}
	if (scan) w.scan = scan;
	state.finds = finds.merged(state.finds, data, w.after, kind === 'live' ? 0 : w.baseline);
	w.after = finds.highestId(state.finds.rows);
	return true;
}

// Whether replies still belong to the state: the search is followed, or
// its end is being taken.
const current = (app, w) => app.state.watch === w || w.finishing;

// A found with the key held (`ask`: the service's or the plugin's), taken
// into the finds; asked once more from the start when its rows are of a
// new search but seem to follow the key. Resolves with the reply.
async function found(app, w, ask, kind) {
	let r = await ask(w.after);
	if (current(app, w) && r.kind === 'ok' && Array.isArray(r.data.devices) && !take(app, w, r.data, kind)) {
		r = await ask(0);
		if (current(app, w) && r.kind === 'ok' && Array.isArray(r.data.devices)) take(app, w, r.data, kind);
	}
	return r;
}

const fromPlugin = (app, w) => found(app, w, app.calls.found, 'plugin');

// The replies of one poll: the service's found, which is its status too,
// or status and the plugin's found. Resolves with what stands for status.
async function poll(app, w) {
	if (w.live) {
		const r = await found(app, w, app.calls.scanFound, 'live');
		if (r.kind === 'ok') {
			// Rows it stored but does not hold: only the database has them.
			if (Array.isArray(r.data.devices) && r.data.not_listed > 0 && current(app, w)) await fromPlugin(app, w);
			// Without devices the service has had no scan since it started.
			return r;
		}
		if (r.kind !== 'denied' && !(r.kind === 'status' && r.status === METHOD_NOT_FOUND)) return r;
		w.live = false; // an older service, or an ACL without the method: as before
	}
	const [ st ] = await Promise.all([ app.calls.status(), fromPlugin(app, w) ]);
	return st;
}

// One round; never rejects.
async function round(app) {
	const { state } = app, w = state.watch;
	if (!w) return;
	try {
		const st = await poll(app, w);
		if (state.watch !== w) return;
		if (st.kind === 'missing') return await finish(app, 'exited');
		if (st.kind === 'denied') {
			end(app);
			state.alert = { text: 'Access denied: this login may no longer see the search (has the session ended?).', kind: 'error' };
		} else if (st.kind !== 'ok') {
			state.alert = { text: `${st.message || st.text} Still trying…`, kind: 'warn' };
		} else {
			if (state.alert.kind === 'warn') state.alert = { text: '', kind: '' };
			if (!st.data.scan_type) {
				const last = st.data.last_scan;
				// A stop still finishing its probe: the outcome comes with its end.
				if (!(last && last.outcome === 'running'))
					return await finish(app, w.stopping ? 'stopped' : 'ended', last);
			} else {
				w.type = st.data.scan_type;
				w.percent = Number(st.data.scan_progress) || 0;
			}
		}
	} catch (e) {
		if (state.watch === w) end(app);
		calls.failure(app, e);
	}
	app.render();
}

// The end of a followed search: `how` 'ended', 'stopped' (this client
// stopped it) or 'exited' (the service left the bus); `last` the record of
// status, if it gave one.
async function finish(app, how, last) {
	const { state } = app, w = state.watch;
	end(app);
	app.saved.set(null);
	const took = logic.duration(app.now() - w.since);
	const ended = { how, type: w.type, own: w.own, took, percent: w.percent, count: 0, outcome: '', reason: '' };
	state.ended = ended;
	try {
		// The plugin once, for the rows after those held: the search has
		// written all of them by now.
		w.finishing = true;
		const held = state.finds.rows.length;
		const r = await fromPlugin(app, w);
		w.finishing = false;
		if (r.kind !== 'ok' || r.data.error) {
			const why = r.kind === 'ok' ? r.data.error : r.kind === 'denied' ? 'access denied'
				: r.kind === 'missing' ? 'the rpcd plugin raru_verive.devices is not on the bus' : r.message || r.text;
			state.alert = {
				text: `The finds could not be read from the database (${why}); the table shows the ${logic.plural(held, 'row')} seen during the search.`,
				kind: 'error',
			};
		}
		// The service's word from its status comes first; after its idle
		// exit, what it kept beside the finds.
		if (last) state.finds.lastScan = last;
		const record = state.finds.lastScan;
		Object.assign(ended, { count: state.finds.rows.length, outcome: record ? record.outcome : '', reason: record ? record.reason : '' });
		// The service timed it; this client may have seen its end late.
		if (record && record.ended >= record.started && record.started > 0)
			ended.took = logic.duration((record.ended - record.started) * 1000);
		state.service = how === 'exited' ? 'idle' : 'running';
		// A service that keeps no record: rows older than the start mean that
		// the search never began.
		if (how === 'ended' && !record && w.own && r.kind === 'ok' && !state.finds.rows.length && (r.data.devices || []).length)
			state.alert = {
				text: 'The search ended without replacing the finds of the last one: it did not run. ' +
					'The service\'s log (syslog, zido_dava) says why.', kind: 'warn',
			};
	} catch (e) {
		calls.failure(app, e);
	}
	app.render();
}

return baseclass.extend({ timer, begin, end, round });

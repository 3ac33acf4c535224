'use strict';
'require baseclass';
'require raru_verive.logic as logic';
'require raru_verive.finds as finds';
'require raru_verive.calls as calls';

// Following a running search: what one poll round asks the gateway (status
// of raru_verive.scan and found of the plugin, together) and how their
// replies update the state, until the search is over and its finds and
// outcome are taken once more. The rounds are driven by app.poller,
// { add(fn), remove(fn) }: LuCI's poll in the view, timer() below on the
// page. Everything that changes when the search is followed another way
// lives here.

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

// Starts following a search: `type` 1 or 2, `own` when this client started
// it (a reload goes on following it as its own: app.saved keeps it),
// `baseline` the highest row key of the search before, `percent` its
// progress now, `since` when this client started it.
function begin(app, { type, own, mask, baseline = 0, percent = 0, since = app.now() }) {
	const { state } = app;
	end(app);
	state.watch = { type, own, mask, baseline, since, sincePercent: own ? 0 : percent, percent, stopping: false };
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

// One round; never rejects.
async function round(app) {
	const { state } = app, w = state.watch;
	if (!w) return;
	try {
		const [ st, found ] = await Promise.all([ app.calls.status(), app.calls.found() ]);
		if (state.watch !== w) return;
		if (found.kind === 'ok') state.finds = finds.taken(found.data, w.baseline);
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
		// The finds once more: the search has written all of them by now.
		const r = await app.calls.found();
		if (r.kind === 'ok') state.finds = finds.taken(r.data, w.baseline);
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

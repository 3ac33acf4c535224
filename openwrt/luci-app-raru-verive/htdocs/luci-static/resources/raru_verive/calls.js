'use strict';
'require baseclass';

// The calls of the device search, by name, over whatever carries them (the
// page's JSON-RPC to /ubus, LuCI's rpc), the start of the service on
// demand, and what a failed call means for the screen.

// Every call the search makes: the scan service raru_verive.scan and the
// rpcd plugin raru_verive.devices. `params` names the arguments in order.
const CALLS = Object.freeze({
	status: { object: 'raru_verive.scan', method: 'status', params: [] },
	startPrimary: { object: 'raru_verive.scan', method: 'start_primary', params: [ 'addr_start', 'addr_stop' ] },
	startSecondary: { object: 'raru_verive.scan', method: 'start_secondary', params: [ 'mask' ] },
	stop: { object: 'raru_verive.scan', method: 'stop', params: [] },
	// The rows after the key `after` (none: the whole table): the
	// service's from memory while it runs a search, the plugin's from the
	// database.
	scanFound: { object: 'raru_verive.scan', method: 'found', params: [ 'after' ] },
	found: { object: 'raru_verive.devices', method: 'found', params: [ 'after' ] },
	startService: { object: 'raru_verive.devices', method: 'start_service', params: [] },
});

// How long serviceUp waits for a started service to show its object.
const SERVICE_WAIT_MS = 10000;

// The calls over `invoke(call, args)`, a function that resolves with what
// the reply means (logic.readReply: {kind: 'ok' | 'status' | 'missing' |
// 'denied' | 'error', ...}) and rejects only with an Error whose `gone` is
// set: the session has ended (the page's own login). Each call takes its
// arguments in the order of `params`.
function bind(invoke) {
	return Object.fromEntries(Object.entries(CALLS).map(([ name, call ]) => [ name,
		(...values) => invoke(call, Object.fromEntries(call.params.map((p, i) => [ p, values[i] ]))) ]));
}

// What a failure thrown by an action means for the screen: an ended session
// goes back to the login (app.gone()), anything else is said in the alert.
function failure(app, e) {
	if (e && e.gone) return app.gone();
	app.state.alert = { text: (e && e.message) || String(e), kind: 'error' };
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Resolves with the reply of status once raru_verive.scan answers; has the
// service started first when it is not on the bus, saying so in
// state.service. Rejects with an Error that says why it is not there.
async function serviceUp(app) {
	const { state, calls } = app;
	let r = await calls.status();
	if (r.kind === 'ok') return r.data;
	if (r.kind === 'denied') throw new Error('Access denied: this login may not see the scan service.');
	if (r.kind !== 'missing') throw new Error(`The scan service did not answer: ${r.message || r.text}.`);
	const refused = new Error('The scan service is not running, and this login may not start it.');
	if (!state.access.startService) throw refused;
	state.service = 'starting';
	app.render();
	try {
		const started = await calls.startService();
		if (started.kind === 'missing')
			throw new Error('The scan service cannot be started: the rpcd plugin raru_verive.devices is not installed.');
		if (started.kind === 'denied') throw refused;
		if (started.kind !== 'ok') throw new Error(`The scan service could not be started: ${started.message || started.text}.`);
		if (started.data.error) throw new Error(`The scan service could not be started: ${started.data.error}`);
		for (const deadline = app.now() + SERVICE_WAIT_MS; app.now() < deadline; await sleep(200)) {
			r = await calls.status();
			if (r.kind === 'ok') {
				state.service = 'running';
				return r.data;
			}
		}
		throw new Error(`The scan service did not come up within ${SERVICE_WAIT_MS / 1000} s` +
			`${started.data.message ? ` (the gateway said: ${started.data.message})` : ''}. ` +
			'Its log (syslog, zido_dava) says why.');
	} catch (e) {
		state.service = 'down';
		throw e;
	}
}

return baseclass.extend({ CALLS, bind, failure, serviceUp });

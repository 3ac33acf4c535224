'use strict';
'require baseclass';
'require rpc';
'require raru_verive.search-logic as logic';

// The device search's calls through LuCI's rpc: the scan service
// raru_verive.scan and the rpcd plugin raru_verive.devices. Every call
// resolves, never rejects, with what its reply means (logic.resolved:
// {kind: 'ok' | 'status' | 'missing' | 'denied' | 'error', ...}).

// How long serviceUp waits for a started service to show its object.
const SERVICE_WAIT_MS = 10000;

function declare(object, method, params) {
	const call = rpc.declare({ object, method, params });
	return (...args) => call(...args).then(logic.resolved, logic.rejected);
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

const status = declare('raru_verive.scan', 'status');
const startService = declare('raru_verive.devices', 'start_service');

// Resolves with the reply of status once raru_verive.scan answers; has the
// service started first when it is not on the bus (calling onStarting
// then). Rejects with an Error that says why it is not there.
async function serviceUp(onStarting) {
	let r = await status();
	if (r.kind === 'ok') return r.data;
	if (r.kind === 'denied') throw new Error('Access denied: this login may not see the scan service.');
	if (r.kind !== 'missing') throw new Error(`The scan service did not answer: ${r.message || r.text}.`);
	onStarting();
	const started = await startService();
	if (started.kind === 'missing')
		throw new Error('The scan service cannot be started: the rpcd plugin raru_verive.devices is not installed.');
	if (started.kind === 'denied') throw new Error('The scan service is not running, and this login may not start it.');
	if (started.kind !== 'ok') throw new Error(`The scan service could not be started: ${started.message || started.text}.`);
	if (started.data.error) throw new Error(`The scan service could not be started: ${started.data.error}`);
	for (const deadline = Date.now() + SERVICE_WAIT_MS; Date.now() < deadline; await sleep(200)) {
		r = await status();
		if (r.kind === 'ok') return r.data;
	}
	throw new Error(`The scan service did not come up within ${SERVICE_WAIT_MS / 1000} s` +
		`${started.data.message ? ` (the gateway said: ${started.data.message})` : ''}. ` +
		'Its log (syslog, zido_dava) says why.');
}

return baseclass.extend({
	status,
	startPrimary: declare('raru_verive.scan', 'start_primary', [ 'addr_start', 'addr_stop' ]),
	startSecondary: declare('raru_verive.scan', 'start_secondary', [ 'mask' ]),
	stop: declare('raru_verive.scan', 'stop'),
	found: declare('raru_verive.devices', 'found'),
	startService,
	serviceUp
});

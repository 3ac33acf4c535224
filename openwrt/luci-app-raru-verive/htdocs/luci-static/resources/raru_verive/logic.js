'use strict';
'require baseclass';

// What the device search computes without a page or a call: the checks of a
// search before it is sent, the progress texts, what a reply means (uhttpd's
// JSON-RPC and LuCI's rpc), the session's access rights, and the words for
// how a search ended. Shared by the standalone page and the LuCI view, as
// all of raru_verive/*.js: a LuCI class file, which LuCI's loader, the
// page's (web/load.js) and the tests load alike.

const ANY_MASK = 'FFFFFFFFFFFFFFFF';
const LAST_PRIMARY = 250;

// The codes of the scan methods' replies ({"error": code, "data": text})
// that the search acts on; src/main/README.md lists them all, and the
// service's src/contract/result_code.h is held against these by a test.
const CODES = Object.freeze({ OK: 0, NOT_ACTIVE: 6, IN_PROGRESS: 12 });

// The first and last primary address of a search, as typed:
// { ok: true, first, last } or { ok: false, field: 'first' | 'last', message }.
function checkRange(firstText, lastText) {
	const parse = (text, name) => {
		const t = String(text).trim();
		if (t === '') return { message: `Enter the ${name} address (0 to ${LAST_PRIMARY}).` };
		if (!/^\d+$/.test(t) || Number(t) > LAST_PRIMARY)
			return { message: `The ${name} address must be a whole number from 0 to ${LAST_PRIMARY}; "${t}" is not.` };
		return { value: Number(t) };
	};
	const first = parse(firstText, 'first');
	if (first.message) return { ok: false, field: 'first', message: first.message };
	const last = parse(lastText, 'last');
	if (last.message) return { ok: false, field: 'last', message: last.message };
	if (first.value > last.value)
		return { ok: false, field: 'first', message: `The first address (${first.value}) must not be above the last (${last.value}).` };
	return { ok: true, first: first.value, last: last.value };
}

// A secondary-search mask as typed: empty means every position wild; the
// service takes 16 hexadecimal characters, F (either case) a wildcard.
// { ok: true, mask } or { ok: false, message }.
function checkMask(text) {
	const t = String(text).trim().toUpperCase();
	if (t === '') return { ok: true, mask: ANY_MASK };
	const bad = t.match(/[^0-9A-F]/);
	if (bad)
		return { ok: false, message: `"${bad[0]}" is not a hexadecimal digit: a mask holds only 0-9 and A-F (F matches any digit).` };
	if (t.length !== 16)
		return { ok: false, message: `A mask has 16 characters; this one has ${t.length}.` };
	return { ok: true, mask: t };
}

// The service counts the progress of a secondary search over the digits of
// the first mask position only: with that position fixed it stays at 0.
function maskReportsProgress(mask) {
	return String(mask || ANY_MASK)[0] === 'F';
}

// 0:05, 12:34, 1:02:03.
function duration(ms) {
	const total = Math.max(0, Math.floor(ms / 1000));
	const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
	const ss = String(s).padStart(2, '0');
	return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

// How much of a search is done at a reported percent. A primary search
// reports each address once it is pinged. A secondary search reports a tenth
// once it has probed a digit of the first position, before it narrows that
// digit's collisions: the tenth under way is not done yet.
function percentDone(percent, secondary) {
	return secondary ? Math.max(0, Math.round(percent / 10) * 10 - 10) : percent;
}

// The texts beside the progress bar: { percent, width, elapsed, left }.
// `since` is what the time is measured from: the start of the search by this
// client, or the first look at a search someone else started (then from the
// progress seen at that moment, `sincePercent`). The time left is estimated
// only from work done while watched: before that it says "estimating".
function progressTexts({ percent, now, since, sincePercent = 0, own = true, reportsProgress = true, secondary = false }) {
	const p = Math.min(100, Math.max(0, Number(percent) || 0));
	const spent = now - since;
	const elapsed = own ? `${duration(spent)} elapsed` : `watched for ${duration(spent)}`;
	const done = percentDone(p, secondary), doneSince = percentDone(sincePercent, secondary);
	let left;
	if (!reportsProgress) left = 'no progress is reported for a mask whose first digit is fixed';
	else if (done >= 100) left = 'finishing';
	else if (done - doneSince <= 0 || spent < 1000) left = 'estimating the time left';
	else left = `about ${duration(Math.ceil(((spent / (done - doneSince)) * (100 - done)) / 1000) * 1000)} left`;
	return { percent: `${Math.floor(p)} %`, width: p, elapsed, left };
}

// ubus status codes as rpcd and the bus report them.
const ubusStatus = [
	'OK', 'Invalid command', 'Invalid argument', 'Method not found', 'Not found',
	'No response', 'Permission denied', 'Request timed out', 'Operation not supported',
	'Unknown error', 'Connection failed',
];

// What a JSON-RPC reply of uhttpd's /ubus means:
//  {kind:'ok', data}             the call answered, data is its object (or {})
//  {kind:'status', status, text} the call answered with a ubus error status
//  {kind:'missing'}              the object is not on the bus
//  {kind:'denied'}               the session may not call it, or is gone
//  {kind:'error', message}       anything else
function readReply(reply) {
	if (reply && reply.error) {
		switch (reply.error.code) {
		case -32000: return { kind: 'missing' };
		case -32001:
		case -32002: return { kind: 'denied' };
		default: return { kind: 'error', message: `${reply.error.message || 'error'} (${reply.error.code})` };
		}
	}
	const result = reply && reply.result;
	if (!Array.isArray(result) || typeof result[0] !== 'number')
		return { kind: 'error', message: 'The gateway sent a reply this page does not understand.' };
	if (result[0] !== 0)
		return { kind: 'status', status: result[0], text: ubusStatus[result[0]] || `status ${result[0]}` };
	return { kind: 'ok', data: result[1] || {} };
}

// What a call's promise from LuCI's rpc.declare() resolved with, read as
// readReply reads a JSON-RPC reply. LuCI resolves with the reply's object,
// or with the ubus status when there is none.
function resolved(value) {
	if (typeof value === 'number')
		return readReply({ jsonrpc: '2.0', result: [ value ] });
	return { kind: 'ok', data: (value && typeof value === 'object') ? value : {} };
}

// What it rejected with: LuCI rejects a JSON-RPC error with the text "RPC
// call to OBJECT/METHOD failed with error CODE: MESSAGE", a stack trace on
// the lines after it.
function rejected(error) {
	const text = String((error && error.message) || error).split('\n')[0];
	const m = /failed with error (-?\d+): (.*)$/.exec(text);
	if (m)
		return readReply({ jsonrpc: '2.0', error: { code: Number(m[1]), message: m[2] } });
	return { kind: 'error', message: `The gateway could not be reached (${text}).` };
}

// rpcd's ACL patterns are shell globs (fnmatch).
function glob(pattern, text) {
	const re = String(pattern).replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
	return new RegExp(`^${re}$`).test(text);
}

// Whether the ubus part of a session's ACL (result[1].acls.ubus of
// session.login) lets it call object.method.
function allows(ubusAcl, object, method) {
	if (!ubusAcl) return false;
	return Object.entries(ubusAcl).some(([ obj, methods ]) =>
		glob(obj, object) && Array.isArray(methods) && methods.some(m => glob(m, method)));
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Which search a last_scan record (status, or the plugin's found) is of.
function scanLabel(last) {
	return last.type === 1
		? `Primary search of addresses ${last.addr_start} to ${last.addr_stop}`
		: `Secondary search under mask ${last.mask}`;
}

// How a search ended, from its last_scan record:
// { kind, title, detail, unresolved: [text] }, or null without a record.
// A failed search never reads as "0 devices found": it says why it failed.
function outcomeView(last) {
	if (!last || typeof last.outcome !== 'string') return null;
	const found = plural(Number(last.found) || 0, 'device');
	const reason = last.reason || '';
	const unresolved = (Array.isArray(last.unresolved) ? last.unresolved : [])
		.map(u => `${u.what}: ${u.why}`);
	const more = (Number(last.unresolved_count) || 0) - unresolved.length;
	if (more > 0) unresolved.push(`and ${more} more`);
	const label = scanLabel(last);
	switch (last.outcome) {
	case 'complete':
		return { kind: 'complete', title: 'Search complete', detail: `${label}: ${found} found.`, unresolved };
	case 'stopped':
		return { kind: 'stopped', title: 'Search stopped', detail: `${label}: ${reason}; ${found} found until then.`, unresolved };
	case 'incomplete':
		return { kind: 'incomplete', title: 'Search incomplete', detail: `${label}: ${reason}. ${found} found; these parts could not be told apart:`, unresolved };
	case 'failed':
		return {
			kind: 'failed', title: 'Search failed',
			detail: `${label}: ${reason}.${last.found ? ` The ${found} shown were stored before it failed.` : ''}`,
			unresolved,
		};
	case 'running':
		return { kind: 'running', title: 'Search running', detail: `${label}.`, unresolved: [] };
	default:
		return { kind: 'failed', title: 'Search ended', detail: `${label}: the service reported "${last.outcome}".`, unresolved };
	}
}

return baseclass.extend({
	ANY_MASK, CODES, checkRange, checkMask, maskReportsProgress, duration, progressTexts,
	readReply, resolved, rejected, allows, plural, scanLabel, outcomeView,
});

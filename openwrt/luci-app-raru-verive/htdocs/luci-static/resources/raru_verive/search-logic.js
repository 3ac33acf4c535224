'use strict';
'require baseclass';

// What the device search inside LuCI computes without a page or a call: the
// meaning of LuCI's RPC results, the texts the view shows, the finds of the
// search being watched, and the CSV export. The checks, progress texts, row
// cells and sorting are the standalone page's (RaruLogic, /raru_verive/logic.js
// of the service's package), which the view loads as it is before it uses
// this module.

// What a call's promise from LuCI's rpc.declare() settled with, read as
// RaruLogic.readReply reads a JSON-RPC reply: {kind:'ok', data},
// {kind:'status', status, text}, {kind:'missing'}, {kind:'denied'} or
// {kind:'error', message}. LuCI resolves with the reply's object, or with the
// ubus status when there is none, and rejects a JSON-RPC error with the text
// "RPC call to OBJECT/METHOD failed with error CODE: MESSAGE", a stack trace
// on the lines after it.
function resolved(value) {
	if (typeof value === 'number')
		return RaruLogic.readReply({ jsonrpc: '2.0', result: [ value ] });
	return { kind: 'ok', data: (value && typeof value === 'object') ? value : {} };
}

function rejected(error) {
	const text = String((error && error.message) || error).split('\n')[0];
	const m = /failed with error (-?\d+): (.*)$/.exec(text);
	if (m)
		return RaruLogic.readReply({ jsonrpc: '2.0', error: { code: Number(m[1]), message: m[2] } });
	return { kind: 'error', message: `The gateway could not be reached (${text}).` };
}

const searchName = type => (type === 2 ? 'Secondary search' : 'Primary search');
const devices = n => `${n} device${n === 1 ? '' : 's'}`;

// The line above the progress bar while a search is watched: w is
// { type: 1 | 2, own, stopping }.
function stateText(w) {
	if (w.stopping)
		return 'Stopping after the probe under way…';
	return `${searchName(w.type)} running${w.own ? '' : ' (started elsewhere)'}…`;
}

// The line once a search is over. how: 'stopped' (this view stopped it),
// 'exited' (the service left the bus), 'ended'; took: a duration text.
function finishText({ how, type, own, took, percent, count }) {
	const found = `${devices(count)} found`;
	if (how === 'stopped')
		return `${searchName(type)} stopped at ${Math.floor(percent)} % after ${took}: ${found}.`;
	if (how === 'exited')
		return `The scan service has exited; the search is over: ${found}.`;
	if (!own)
		return `The search has ended: ${found}.`;
	return `${searchName(type)} finished after ${took}: ${found}.`;
}

// The line under "Found devices". note: what the gateway said instead of
// rows (the database could not be read), or ''.
function summaryText({ count, collisions, database, watching, note }) {
	if (count)
		return devices(count) +
			(collisions ? `, ${collisions} collision${collisions === 1 ? '' : 's'}` : '') +
			(database ? ` · ${database}` : '');
	if (watching)
		return 'Nothing found yet.';
	return note ? 'No finds to show.' : 'No devices found.';
}

// The note of a login without the write part of the app's ACL, or ''.
function accessNote(writable) {
	return writable ? '' : 'This login may watch searches and their finds, but not start or stop them.';
}

function serviceText(running, writable) {
	if (running)
		return 'Scan service running; it exits by itself when idle.';
	return writable ? 'Scan service not running (it is started when you search).'
		: 'Scan service not running (it is started when someone with the right to search starts one).';
}

// Row keys only rise and the service empties the table when a scan begins:
// the rows up to the highest key seen before a start are an earlier search's.
const highestId = rows => (rows || []).reduce((m, d) => Math.max(m, d.id || 0), 0);
const rowsAfter = (rows, baseline) => (rows || []).filter(d => (d.id || 0) > baseline);

// A spreadsheet takes a cell that begins with = + - @, a tab or a carriage
// return for a formula; such a text gets a leading apostrophe, which the
// spreadsheet shows as text.
function csvSafe(rows) {
	const safe = v => (typeof v === 'string' && /^[=+\-@\t\r]/.test(v)) ? `'${v}` : v;
	return rows.map(r => Object.fromEntries(Object.entries(r).map(([k, v]) => [ k, safe(v) ])));
}

const toCsv = rows => RaruLogic.toCsv(csvSafe(rows));

return baseclass.extend({
	resolved, rejected, stateText, finishText, summaryText, accessNote, serviceText,
	highestId, rowsAfter, csvSafe, toCsv
});

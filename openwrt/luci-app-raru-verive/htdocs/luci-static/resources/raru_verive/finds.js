'use strict';
'require baseclass';
'require raru_verive.logic as logic';

// The finds as the device search shows them: the cells of a row (version
// and medium in hexadecimal, as on a meter's label and in its secondary
// address), which rows are marked as a collision, their order, the CSV and
// JSON downloads, and the lines that say what the table holds and which
// search produced it. Rows are those of the rpcd plugin's found (the shape
// of mbus-scan --json list).

const dash = '–';
const LAST_PRIMARY = 250;

const hex2 = n => Number(n).toString(16).toUpperCase().padStart(2, '0');

// The primary addresses (0 to 250) that several meters found by a secondary
// search report, ascending: none of those meters can be read by it. A
// primary search marks the same thing itself (collision).
function sharedPrimaries(rows) {
	const count = new Map();
	for (const r of rows || [])
		if (r.secondary_address && r.primary_address >= 0 && r.primary_address <= LAST_PRIMARY)
			count.set(r.primary_address, (count.get(r.primary_address) || 0) + 1);
	return [ ...count ].filter(([ , n ]) => n > 1).map(([ a ]) => a).sort((a, b) => a - b);
}

// Why a row is marked: 'answered' (more than one meter answered at its
// primary address), 'shared' (other meters found report its primary
// address too) or null.
function markOf(row, shared) {
	if (row.collision) return 'answered';
	return row.secondary_address && shared.includes(row.primary_address) ? 'shared' : null;
}

// The parts of a row as the screen shows them, '' where it shows a dash.
function parts(row, mark) {
	const secondary = row.secondary_address || '';
	const hasFields = secondary !== '' && row.identification != null;
	const code = row.medium_code;
	return {
		primary: String(row.primary_address),
		secondary,
		identification: hasFields ? String(row.identification) : '',
		manufacturer: hasFields ? String(row.manufacturer ?? '') : '',
		version: hasFields && row.version != null ? hex2(row.version) : '',
		mediumCode: hasFields && code != null ? hex2(code) : '',
		mediumName: hasFields && code != null ? String(row.medium ?? '') : '',
		collision: mark ? 'yes' : 'no',
	};
}

// The cells of one row on the screen; `mark` as markOf.
function rowCells(row, mark = row.collision ? 'answered' : null) {
	const p = parts(row, mark);
	const medium = `${p.mediumCode} ${p.mediumName}`.trim();
	return {
		primary: p.primary, secondary: p.secondary || dash, identification: p.identification || dash,
		manufacturer: p.manufacturer || dash, version: p.version || dash, medium: medium || dash,
		collision: p.collision,
	};
}

// Sort keys: numbers where the column holds numbers, finds without a
// secondary address after those with one, marked rows first.
function sortKey(item, key) {
	const row = item.row;
	switch (key) {
	case 'primary': return [ row.primary_address ];
	case 'version': return row.version == null ? [ 1, 0 ] : [ 0, row.version ];
	case 'medium': return row.medium_code == null ? [ 1, 0 ] : [ 0, row.medium_code ];
	case 'collision': return [ item.mark ? 0 : 1 ];
	default: {
		const field = key === 'secondary' ? row.secondary_address : row[key];
		return field ? [ 0, String(field) ] : [ 1, '' ];
	}
	}
}

function compare(a, b) {
	for (let i = 0; i < Math.max(a.length, b.length); i++) {
		if (a[i] === b[i]) continue;
		if (a[i] === undefined) return -1;
		if (b[i] === undefined) return 1;
		return a[i] < b[i] ? -1 : 1;
	}
	return 0;
}

// The table: [{ row, mark, cells }] in the order `sort` ({ key, descending })
// asks; ties keep the order of the finds (by primary address, then id).
function table(rows, sort = { key: 'primary', descending: false }) {
	const shared = sharedPrimaries(rows);
	const dir = sort.descending ? -1 : 1;
	return (rows || [])
		.map((row, i) => ({ row, i, mark: markOf(row, shared) }))
		.sort((x, y) => dir * compare(sortKey(x, sort.key), sortKey(y, sort.key)) ||
			x.row.primary_address - y.row.primary_address || (x.row.id || 0) - (y.row.id || 0) || x.i - y.i)
		.map(({ row, mark }) => ({ row, mark, cells: rowCells(row, mark) }));
}

const csvColumns = [
	[ 'primary_address', 'primary' ], [ 'secondary_address', 'secondary' ],
	[ 'identification', 'identification' ], [ 'manufacturer', 'manufacturer' ], [ 'version', 'version' ],
	[ 'medium_code', 'mediumCode' ], [ 'medium', 'mediumName' ], [ 'collision', 'collision' ],
];

// A spreadsheet takes a cell that begins with = + - @, a tab or a carriage
// return for a formula: such a text gets a leading apostrophe, which the
// spreadsheet shows as text. Then RFC 4180 quoting.
function csvField(text) {
	const s = /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
	return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// The CSV of a table (as table() gives it): what the screen says, in its
// order, the medium's code and name in two columns, an empty cell where the
// screen shows a dash; a header line, CRLF line ends.
function toCsv(items) {
	const lines = [ csvColumns.map(c => c[0]).join(',') ];
	for (const { row, mark } of items) {
		const p = parts(row, mark);
		lines.push(csvColumns.map(([ , part ]) => csvField(p[part])).join(','));
	}
	return lines.join('\r\n') + '\r\n';
}

// The JSON download: the plugin's rows as they are (numbers stay numbers),
// in the table's order, with the database and the search they come from.
function toJson(finds, items) {
	return `${JSON.stringify({ database: finds.database, last_scan: finds.lastScan, devices: items.map(i => i.row) }, null, 2)}\n`;
}

// The name of a download: mbus-devices-20251225-233305.csv (UTC).
function fileName(extension, now) {
	const stamp = new Date(now).toISOString().replace(/[-:]/g, '').replace(/\..*/, '').replace('T', '-');
	return `mbus-devices-${stamp}.${extension}`;
}

// Offers the table of `finds` ({ rows, lastScan, database }) in the order
// `sort` as a download, 'csv' or 'json', made in the browser without a call
// to the gateway.
function offer(kind, finds, sort, now) {
	const items = table(finds.rows, sort);
	const [ text, type ] = kind === 'csv' ? [ toCsv(items), 'text/csv' ] : [ toJson(finds, items), 'application/json' ];
	const url = URL.createObjectURL(new Blob([ text ], { type }));
	const a = document.createElement('a');
	a.href = url;
	a.download = fileName(kind, now);
	a.hidden = true;
	document.body.appendChild(a);
	a.click();
	a.remove();
	setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const pad = n => String(n).padStart(2, '0');

// A time of the gateway's clock (seconds since 1970) as 2025-12-25 23:33:05,
// `offset` minutes east of UTC (the browser's zone).
function clock(seconds, offset) {
	const d = new Date((seconds + offset * 60) * 1000);
	return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
		`${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

// Which search produced the table and when, from its last_scan record:
// "secondary search under mask …, 2025-12-25 23:33:05 to 23:33:16", or ''
// without a record.
function source(last, offset) {
	if (!last || !last.started) return '';
	const from = clock(last.started, offset);
	const to = last.ended ? clock(last.ended, offset) : '';
	const span = !to ? `started ${from}` : (to.slice(0, 10) === from.slice(0, 10) ? `${from} to ${to.slice(11)}` : `${from} to ${to}`);
	const label = logic.scanLabel(last);
	return `${label[0].toLowerCase()}${label.slice(1)}, ${span}`;
}

// The line under "Found devices": how many, how many marked, and which
// search they come from ('' before the finds were read). note: what the
// gateway said instead of rows.
function summary({ read, rows, lastScan, note }, { watching, offset }) {
	const n = (rows || []).length;
	if (!n) {
		if (!read && !watching) return '';
		if (watching) return 'Nothing found yet.';
		// Only a complete search may say that there is nothing to find.
		const cut = { failed: 'the search failed', stopped: 'the search was stopped', incomplete: 'the search is incomplete' };
		if (lastScan && cut[lastScan.outcome]) return `No finds: ${cut[lastScan.outcome]}.`;
		return note ? 'No finds to show.' : 'No devices found.';
	}
	const answered = rows.filter(r => r.collision).length;
	const shared = sharedPrimaries(rows);
	let text = logic.plural(n, 'device');
	if (answered) text += `, ${logic.plural(answered, 'collision')}`;
	if (shared.length)
		text += `, ${shared.length === 1 ? 'primary address' : 'primary addresses'} ${shared.join(', ')} shared`;
	const from = watching ? '' : source(lastScan, offset);
	return from ? `${text} · ${from}` : text;
}

// What the plugin's found gave, as the search keeps it. Row keys only rise
// and the service empties the table when a scan begins: the rows up to the
// highest key seen before a start (`baseline`) are an earlier search's.
function taken(data, baseline) {
	const rows = (data.devices || []).filter(d => (d.id || 0) > baseline);
	return { read: true, rows, lastScan: data.last_scan || null, database: data.database || '', note: data.error && !rows.length ? data.error : '' };
}

const highestId = rows => (rows || []).reduce((m, d) => Math.max(m, d.id || 0), 0);

// What a reply to found with `after` (the service's or the plugin's) makes
// of the finds held, `sent` the key it was asked with: its rows appended
// when it says they follow that key, else its rows alone (the rows held are
// not of the scan it serves, or a plugin without `after` sent them all).
// A reply that says the table could not be read leaves the rows held.
function merged(held, data, sent, baseline) {
	const follows = sent > 0 && data.after === sent;
	const rows = (data.devices || []).filter(d => (d.id || 0) > (follows ? sent : baseline));
	if (data.error) return { ...held, read: true, note: data.error };
	return {
		read: true, rows: follows ? [ ...held.rows, ...rows ] : rows, lastScan: data.last_scan || held.lastScan,
		database: data.database || held.database, note: '',
	};
}

return baseclass.extend({
	sharedPrimaries, rowCells, table, toCsv, toJson, fileName, offer, clock, source, summary, taken, highestId, merged,
});

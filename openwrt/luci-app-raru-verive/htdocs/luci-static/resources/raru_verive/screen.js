'use strict';
'require baseclass';
'require raru_verive.logic as logic';
'require raru_verive.finds as finds';

// What the device search shows, worked out from its one state object
// (raru_verive/state.js): every text, figure and switch of the screen.
// The standalone page and the LuCI view each only put this into their own
// markup, so both say the same.

const searchName = type => (type === 2 ? 'Secondary search' : 'Primary search');

// Whether a search that is over was stopped: its record says so or, without
// a record, this client stopped it.
const wasStopped = e => e.outcome === 'stopped' || (!e.outcome && e.how === 'stopped');

// The line above the progress bar once a followed search is over. ended:
// { how: 'stopped' (this client stopped it) | 'exited' (the service left the
// bus) | 'ended', type, own, took, percent, count, outcome, reason }, the
// outcome and reason those of its last_scan record ('' without one), which
// has the last word: a stop that came too late leaves a complete search.
function finishText(e) {
	const what = searchName(e.type);
	const found = `${logic.plural(e.count, 'device')} found`;
	const after = e.own ? ` after ${e.took}` : '';
	if (e.outcome === 'failed') return `${what} failed${after}: ${e.reason}.`;
	if (wasStopped(e) && e.how === 'stopped') return `${what} stopped at ${Math.floor(e.percent)} % after ${e.took}: ${found}.`;
	if (wasStopped(e)) return `${what} stopped${after}: ${e.reason}; ${found}.`;
	if (e.outcome === 'incomplete') return `${what} incomplete${after}: ${found}; ${e.reason}.`;
	if (!e.outcome && e.how === 'exited') return `The scan service has exited; the search is over: ${found}.`;
	if (!e.own) return `The search has ended: ${found}.`;
	return `${what} finished after ${e.took}: ${found}.`;
}

// The progress card: { line, width, percent, elapsed, left, phase }, phase
// '' (nothing followed yet), 'running', 'done', 'incomplete', 'stopped' or
// 'failed'.
function progress(state, now) {
	const w = state.watch, e = state.ended;
	if (w) {
		const t = logic.progressTexts({
			percent: w.percent, now, since: w.since, sincePercent: w.sincePercent, own: w.own,
			reportsProgress: w.type !== 2 || !w.mask || logic.maskReportsProgress(w.mask), secondary: w.type === 2,
		});
		const line = w.stopping ? 'Stopping after the probe under way…'
			: `${searchName(w.type)} running${w.own ? '' : ' (started elsewhere)'}…`;
		return { line, width: t.width, percent: t.percent, elapsed: t.elapsed, left: t.left, phase: 'running' };
	}
	if (!e) return { line: 'No search is running.', width: 0, percent: '', elapsed: '', left: '', phase: '' };
	// A search that ran to its end fills the bar; a stopped or failed one
	// shows how far it got.
	const toEnd = e.outcome === 'complete' || e.outcome === 'incomplete' || (!e.outcome && e.how === 'ended');
	const width = toEnd ? 100 : e.percent;
	const phase = e.outcome === 'failed' ? 'failed'
		: wasStopped(e) ? 'stopped' : e.outcome === 'incomplete' ? 'incomplete' : 'done';
	return { line: finishText(e), width, percent: `${Math.floor(width)} %`, elapsed: e.own ? `took ${e.took}` : '', left: '', phase };
}

// The service line.
function serviceText(state) {
	switch (state.service) {
	case 'starting': return 'Starting the scan service…';
	case 'running': return 'Scan service running; it exits by itself when idle.';
	case 'idle': return state.access.startService ? 'Scan service not running (it is started when you search).'
		: 'Scan service not running (it is started when someone with the right to search starts one).';
	case 'down': return 'Scan service not running.';
	default: return '';
	}
}

// What a login may not do, in words ('' when it may do everything).
function accessNote(access) {
	const notes = [];
	if (!access.startPrimary && !access.startSecondary)
		notes.push(`This login may watch searches and their finds, but not start ${access.stop ? 'them' : 'or stop them'}.`);
	else {
		if (!access.startPrimary || !access.startSecondary)
			notes.push(`This login may not start ${access.startPrimary ? 'secondary' : 'primary'} searches.`);
		if (!access.stop) notes.push(`${notes.length ? 'It' : 'This login'} may not stop a search.`);
	}
	if (!access.status) notes.push(`${notes.length ? 'It' : 'This login'} may not see the progress of a search.`);
	if (!access.found) notes.push(`${notes.length ? 'It' : 'This login'} may not read the finds.`);
	return notes.join(' ');
}

// The whole screen at `now` (ms), times of the gateway shown `offset`
// minutes east of UTC:
//  progress    as progress() above
//  service     the service line
//  alert       { text, kind: 'error' | 'warn' }, text '' for none
//  errors      { primary, secondary }: why the typed range or mask is refused
//  enabled     { startPrimary, startSecondary, stop, refresh, downloads }
//  readOnly    the inputs take no typing (a login that may not search)
//  accessNote  what the login may not do
//  outcome     how the search the table comes from ended (logic.outcomeView), or null
//  summary     the line under "Found devices"
//  items       the table's rows, [{ row, mark, cells }] in order (finds.table)
//  legend      { answered, shared }: which kinds of marked rows there are
//  note        what the gateway said instead of rows, or ''
//  sort        { key, descending }
//  searching   a search is followed (a phone then shows the finds first)
function screen(state, now, offset) {
	const a = state.access, w = state.watch, idle = !state.busy && !w;
	const items = finds.table(state.finds.rows, state.sort);
	const view = logic.outcomeView(state.finds.lastScan);
	return {
		progress: progress(state, now),
		service: serviceText(state),
		alert: state.alert,
		errors: state.errors,
		enabled: {
			startPrimary: idle && a.startPrimary, startSecondary: idle && a.startSecondary,
			stop: !!w && a.stop && !w.stopping, refresh: idle, downloads: items.length > 0,
		},
		readOnly: !a.startPrimary && !a.startSecondary,
		accessNote: accessNote(a),
		outcome: !w && view && view.kind !== 'running' ? view : null,
		summary: finds.summary(state.finds, { watching: !!w, offset }),
		items,
		legend: { answered: items.some(i => i.mark === 'answered'), shared: items.some(i => i.mark === 'shared') },
		note: state.finds.note ? `The gateway says: ${state.finds.note}` : '',
		sort: state.sort,
		searching: !!w,
	};
}

return baseclass.extend({ screen, finishText, accessNote });

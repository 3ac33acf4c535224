'use strict';
'require baseclass';

// The "Found devices" section of the device search in LuCI's markup: the
// summary, how the search ended, the table (one card per meter on a phone,
// where a list chooses the order), the legend, the gateway's note and the
// buttons. It shows what raru_verive/screen.js says; every text goes in as
// a text node.

// The columns: sort key, title, and the width class of LuCI's phone layout
// (a meter's card on two lines there).
const columns = [
	[ 'primary', 'Primary', 'col-2' ], [ 'secondary', 'Secondary address', 'col-6' ],
	[ 'identification', 'Identification', 'col-3' ], [ 'manufacturer', 'Manufacturer', 'col-4' ],
	[ 'version', 'Version', 'col-2' ], [ 'medium', 'Medium', 'col-3' ], [ 'collision', 'Collision', 'col-3' ]
];
const markTitles = {
	answered: 'More than one meter answered at this primary address',
	shared: 'Other meters found have this primary address too'
};
// The outcome's kind as LuCI colours an alert.
const alertClass = { complete: 'success', stopped: 'warning', incomplete: 'warning', failed: 'error' };

// A new section; `on` has the handlers { refresh(), csv(), json(),
// sort(key, descending) } (descending undefined: the same key again turns
// the order round). Returns { node, show(screen) }.
function section(on) {
	const button = (id, title, handler) => E('button', {
		'class': 'cbi-button cbi-button-neutral', 'id': id, 'click': ev => { ev.preventDefault(); handler(); }
	}, [ title ]);

	const summary = E('p', { 'id': 'raru-summary' }, [ _('No search has run yet.') ]);
	const refreshButton = button('raru-refresh', _('Refresh'), on.refresh);
	const csvButton = button('raru-csv', _('Download CSV'), on.csv);
	const jsonButton = button('raru-json', _('Download JSON'), on.json);
	// LuCI hides a table's titles on a phone: there the order is chosen here.
	const sortSelect = E('select', {
		'class': 'cbi-input-select raru-sort', 'id': 'raru-sort', 'aria-label': _('Sort by'),
		'change': ev => on.sort(ev.target.value.replace(/-desc$/, ''), /-desc$/.test(ev.target.value))
	}, columns.flatMap(([ key, title ]) => [
		E('option', { 'value': key }, [ `${_('Sort by')} ${title}` ]),
		E('option', { 'value': `${key}-desc` }, [ `${_('Sort by')} ${title} ↓` ])
	]));
	const titles = E('tr', { 'class': 'tr table-titles' }, columns.map(([ key, title, width ]) => E('th', {
		'class': `th ${width}`, 'data-key': key, 'data-sortable-row': 'true', 'tabindex': 0,
		'click': () => on.sort(key),
		'keydown': ev => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); on.sort(key); } }
	}, [ title ])));
	const outcome = E('div', { 'class': 'alert-message', 'id': 'raru-outcome', 'role': 'status', 'hidden': '' });
	const table = E('table', { 'class': 'table', 'id': 'raru-finds', 'hidden': '' }, [ titles ]);
	const legendAnswered = E('p', { 'hidden': '' }, [ E('span', { 'class': 'label warning' }, [ _('Collision') ]), ' ',
		_('More than one meter answered at this primary address, so none of them can be read there. ' +
			'Give each meter its own primary address, or find them by a secondary search.') ]);
	const legendShared = E('p', { 'hidden': '' }, [ E('span', { 'class': 'label warning' }, [ _('Collision') ]), ' ',
		_('These meters were told apart by their secondary addresses, but share one primary address, ' +
			'so none of them can be read by it. Give each meter its own primary address.') ]);
	const legend = E('div', { 'class': 'cbi-section-descr', 'id': 'raru-legend', 'hidden': '' }, [ legendAnswered, legendShared ]);
	const note = E('div', { 'class': 'alert-message warning', 'id': 'raru-finds-note', 'hidden': '' });

	function row({ mark, cells }, i) {
		const content = {
			...cells,
			collision: mark ? E('span', { 'class': 'label warning', 'title': markTitles[mark] }, [ _('Collision') ]) : 'no'
		};
		return E('tr', { 'class': `tr cbi-rowstyle-${i % 2 ? 2 : 1}` }, columns.map(([ key, title, width ]) =>
			E('td', { 'class': `td ${width}`, 'data-title': title }, [ content[key] ])));
	}

	function showOutcome(o) {
		outcome.hidden = !o;
		if (!o) return;
		outcome.className = `alert-message ${alertClass[o.kind] || 'error'}`;
		outcome.replaceChildren(E('strong', {}, [ `${o.title}.` ]), ' ', o.detail,
			...(o.unresolved.length ? [ E('ul', {}, o.unresolved.map(text => E('li', {}, [ text ]))) ] : []));
	}

	function show(s) {
		summary.textContent = s.summary;
		refreshButton.disabled = !s.enabled.refresh;
		csvButton.disabled = jsonButton.disabled = !s.enabled.downloads;
		showOutcome(s.outcome);
		table.replaceChildren(titles, ...s.items.map(row));
		table.hidden = !s.items.length;
		legend.hidden = !s.legend.answered && !s.legend.shared;
		legendAnswered.hidden = !s.legend.answered;
		legendShared.hidden = !s.legend.shared;
		note.textContent = s.note;
		note.hidden = !s.note;
		for (const th of titles.children) {
			const sorted = th.dataset.key === s.sort.key;
			th.setAttribute('aria-sort', sorted ? (s.sort.descending ? 'descending' : 'ascending') : 'none');
			if (sorted) th.setAttribute('data-sort-direction', s.sort.descending ? 'desc' : 'asc');
			else th.removeAttribute('data-sort-direction');
		}
		sortSelect.value = `${s.sort.key}${s.sort.descending ? '-desc' : ''}`;
	}

	const node = E('div', { 'class': 'cbi-section', 'id': 'raru-finds-section' }, [
		E('h3', {}, [ _('Found devices') ]), summary,
		E('div', { 'class': 'raru-tools' }, [ refreshButton, csvButton, jsonButton, sortSelect ]),
		outcome, table, legend, note
	]);
	return { node, show };
}

return baseclass.extend({ section });

'use strict';
'require baseclass';
'require raru_verive.search-logic as logic';

// The "Found devices" section of the device search: the summary, the table
// in LuCI's markup (one card per meter on a phone), its order, the legend
// and the CSV and JSON downloads. Every text goes in as a text node.

// The table's columns: sort key, title, and the width class of LuCI's phone
// layout (a meter's card on two lines there).
const columns = [
	[ 'primary', 'Primary', 'col-2' ], [ 'secondary', 'Secondary address', 'col-6' ],
	[ 'identification', 'Identification', 'col-3' ], [ 'manufacturer', 'Manufacturer', 'col-4' ],
	[ 'version', 'Version', 'col-2' ], [ 'medium', 'Medium', 'col-3' ], [ 'collision', 'Collision', 'col-3' ]
];

function download(text, type, extension) {
	const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '').replace('T', '-');
	const url = URL.createObjectURL(new Blob([ text ], { type }));
	const a = E('a', { 'href': url, 'download': `mbus-devices-${stamp}.${extension}`, 'hidden': '' });
	document.body.appendChild(a);
	a.click();
	a.remove();
	setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// A new section; onRefresh is called by its Refresh button. Returns
// { node, refreshButton, show(finds) } where finds is
// { rows, database, note, watching } (note: what the gateway said instead
// of rows, or '').
function section(onRefresh) {
	let finds = { rows: [], database: '', note: '', watching: false };
	let sort = { key: 'primary', descending: false };
	const sorted = () => RaruLogic.sortRows(finds.rows, sort.key, sort.descending);
	const button = (id, title, handler) => E('button', {
		'class': 'cbi-button cbi-button-neutral', 'id': id, 'click': ev => { ev.preventDefault(); handler(); }
	}, [ title ]);

	const summary = E('p', { 'id': 'raru-summary' }, [ _('No search has run yet.') ]);
	const refreshButton = button('raru-refresh', _('Refresh'), onRefresh);
	const csvButton = button('raru-csv', _('Download CSV'), () => download(logic.toCsv(sorted()), 'text/csv', 'csv'));
	const jsonButton = button('raru-json', _('Download JSON'), () => download(
		`${JSON.stringify({ database: finds.database, devices: sorted() }, null, 2)}\n`, 'application/json', 'json'));
	const sortBy = (key, descending) => {
		sort = { key, descending: descending ?? (sort.key === key ? !sort.descending : false) };
		render();
	};
	// LuCI hides a table's titles on a phone: there the order is chosen here.
	const sortSelect = E('select', {
		'class': 'cbi-input-select raru-sort', 'id': 'raru-sort', 'aria-label': _('Sort by'),
		'change': ev => sortBy(ev.target.value.replace(/-desc$/, ''), /-desc$/.test(ev.target.value))
	}, columns.flatMap(([ key, title ]) => [
		E('option', { 'value': key }, [ `${_('Sort by')} ${title}` ]),
		E('option', { 'value': `${key}-desc` }, [ `${_('Sort by')} ${title} ↓` ])
	]));
	const titles = E('tr', { 'class': 'tr table-titles' }, columns.map(([ key, title, width ]) => E('th', {
		'class': `th ${width}`, 'data-key': key, 'data-sortable-row': 'true', 'tabindex': 0,
		'click': () => sortBy(key),
		'keydown': ev => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); sortBy(key); } }
	}, [ title ])));
	const table = E('table', { 'class': 'table', 'id': 'raru-finds', 'hidden': '' }, [ titles ]);
	const legend = E('p', { 'class': 'cbi-section-descr', 'id': 'raru-legend', 'hidden': '' }, [
		E('span', { 'class': 'label warning' }, [ _('Collision') ]), ' ',
		_('More than one meter answered at this primary address, so none of them can be read there. ' +
			'Give each meter its own primary address, or find them by a secondary search.')
	]);
	const note = E('div', { 'class': 'alert-message warning', 'id': 'raru-finds-note', 'hidden': '' });

	function row(r, i) {
		const c = RaruLogic.rowCells(r);
		const content = {
			...c, primary: String(c.primary),
			collision: r.collision ? E('span', {
				'class': 'label warning', 'title': _('More than one meter answered at this primary address')
			}, [ _('Collision') ]) : 'no'
		};
		return E('tr', { 'class': `tr cbi-rowstyle-${i % 2 ? 2 : 1}` }, columns.map(([ key, title, width ]) =>
			// LuCI's E() would write an absent value as the text "null".
			E('td', { 'class': `td ${width}`, 'data-title': title }, [ content[key] ?? '' ])));
	}

	function render() {
		const n = finds.rows.length, collisions = finds.rows.filter(r => r.collision).length;
		table.replaceChildren(titles, ...sorted().map(row));
		summary.textContent = logic.summaryText({ count: n, collisions, ...finds });
		table.hidden = !n;
		legend.hidden = !collisions;
		note.textContent = finds.note ? `The gateway says: ${finds.note}` : '';
		note.hidden = !finds.note;
		csvButton.disabled = jsonButton.disabled = !n;
		for (const th of titles.children) {
			const on = th.dataset.key === sort.key;
			th.setAttribute('aria-sort', on ? (sort.descending ? 'descending' : 'ascending') : 'none');
			if (on) th.setAttribute('data-sort-direction', sort.descending ? 'desc' : 'asc');
			else th.removeAttribute('data-sort-direction');
		}
		sortSelect.value = `${sort.key}${sort.descending ? '-desc' : ''}`;
	}

	const node = E('div', { 'class': 'cbi-section', 'id': 'raru-finds-section' }, [
		E('h3', {}, [ _('Found devices') ]), summary,
		E('div', { 'class': 'raru-tools' }, [ refreshButton, csvButton, jsonButton, sortSelect ]),
		table, legend, note
	]);
	return { node, refreshButton, show: f => { finds = f; render(); } };
}

return baseclass.extend({ section });

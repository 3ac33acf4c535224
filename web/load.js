// The page's module loader. The device search's modules are LuCI class
// files: the body of a function that gets `window`, `document`, `L` and the
// classes it names in its leading 'require NAME [as ALIAS]' lines, and
// returns its own class. LuCI's loader takes them as they are; this one
// does the same for the standalone page (without LuCI) and for the tests.
// raru_verive.NAME is shared/NAME.js beside the page (the modules it shares
// with the LuCI view), page.NAME is NAME.js (its own).
'use strict';

const RaruLoad = (() => {
	// LuCI's base class, as far as the modules use it: extend() gives a
	// class whose instance has the members given.
	const baseclass = {
		extend(members) {
			const Class = function () {};
			Class.prototype = members;
			return Class;
		},
	};

	// The classes a source requires: [{ name, as }], from its leading lines
	// (comments, 'use strict', 'require ...'), as LuCI reads them.
	function requires(source) {
		const found = [];
		for (const line of source.split('\n').map(l => l.trim())) {
			if (line === '' || line.startsWith('//') || /^'use strict';?$/.test(line)) continue;
			const m = /^'require ([\w.]+)(?: as ([A-Za-z_]\w*))?';?$/.exec(line);
			if (!m) break;
			found.push({ name: m[1], as: m[2] || m[1].replace(/[^A-Za-z0-9_]/g, '_') });
		}
		return found;
	}

	// A loader over `read(name)`, which resolves with the source of the class
	// file `name` (and `url`, for the browser's stack traces). The loader
	// resolves with the instance of the class, each made once.
	function loader(read) {
		const made = new Map();
		const load = (name, from = []) => {
			if (from.includes(name))
				return Promise.reject(new Error(`Circular dependency: ${[ name, ...from ].join(' <- ')}`));
			if (name === 'baseclass') return Promise.resolve(baseclass);
			if (!made.has(name)) {
				made.set(name, read(name).then(async ({ source, url }) => {
					const deps = requires(source);
					const instances = await Promise.all(deps.map(d => load(d.name, [ name, ...from ])));
					const factory = new Function('window', 'document', 'L', ...deps.map(d => d.as),
						`${source}\n//# sourceURL=${url || name}`);
					const Class = factory(globalThis.window, globalThis.document, undefined, ...instances);
					if (typeof Class !== 'function') throw new TypeError(`${name} does not return a class`);
					return new Class();
				}));
			}
			return made.get(name);
		};
		return load;
	}

	// Where the page finds a module, relative to itself.
	function path(name) {
		const m = /^(raru_verive|page)\.(\w+)$/.exec(name);
		if (!m) throw new Error(`No module ${name} for this page.`);
		return m[1] === 'page' ? `${m[2]}.js` : `shared/${m[2]}.js`;
	}

	// The page: its modules fetched beside it, then page.view's main(). A
	// module that cannot be loaded is said on the page, not left blank.
	function boot() {
		const load = loader(async name => {
			const url = new URL(path(name), document.baseURI).href;
			const response = await fetch(url, { cache: 'no-cache' });
			if (!response.ok) throw new Error(`${url} could not be loaded (HTTP ${response.status}).`);
			return { source: await response.text(), url };
		});
		load('page.view').then(view => view.main()).catch(e => {
			const p = document.createElement('p');
			p.className = 'alert error';
			p.setAttribute('role', 'alert');
			p.textContent = `The page could not start: ${e.message}`;
			document.querySelector('main').prepend(p);
		});
	}

	return { loader, requires, path, boot };
})();

if (typeof module !== 'undefined') module.exports = RaruLoad;
else document.addEventListener('DOMContentLoaded', RaruLoad.boot);

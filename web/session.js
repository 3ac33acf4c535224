'use strict';
'require baseclass';
'require raru_verive.logic as logic';
'require raru_verive.calls as calls';

// The page's own login through rpcd and its calls to uhttpd's JSON-RPC
// endpoint: the session kept in sessionStorage (a reload stays logged in),
// what the session's ACL grants, and the transport that the shared calls
// run over. The LuCI view has LuCI's login and rpc instead.

// uhttpd's JSON-RPC endpoint is at the server's root, wherever the page is.
const UBUS_ENDPOINT = '/ubus';
const ANONYMOUS = '00000000000000000000000000000000';
const REQUEST_TIMEOUT_MS = 20000;
const SESSION_KEY = 'raru_verive.session';
const SEARCH_KEY = 'raru_verive.search';

let rpcId = 0;

// One JSON-RPC call; resolves with what the reply means (logic.readReply),
// never rejects.
async function post(sid, object, method, args) {
	const controller = new AbortController();
	const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
	try {
		const response = await fetch(UBUS_ENDPOINT, {
			method: 'POST',
			headers: { 'Content-Type': 'application/json' },
			body: JSON.stringify({ jsonrpc: '2.0', id: ++rpcId, method: 'call', params: [ sid, object, method, args || {} ] }),
			signal: controller.signal,
			cache: 'no-store',
		});
		if (!response.ok) throw new Error(`the gateway answered HTTP ${response.status}`);
		return logic.readReply(await response.json());
	} catch (e) {
		const why = e.name === 'AbortError' ? 'no answer in time' : e.message;
		return { kind: 'error', message: `The gateway could not be reached (${why}).` };
	} finally {
		clearTimeout(timer);
	}
}

const readStored = key => {
	try {
		return JSON.parse(sessionStorage.getItem(key) || 'null');
	} catch (e) {
		return null;
	}
};

// The session this tab logged in with, { sid, username, acl }, or null.
function restore() {
	const s = readStored(SESSION_KEY);
	return s && typeof s.sid === 'string' ? s : null;
}

// Keeps the session, or forgets it (null) and the search it started.
function keep(s) {
	if (s) {
		sessionStorage.setItem(SESSION_KEY, JSON.stringify(s));
	} else {
		sessionStorage.removeItem(SESSION_KEY);
		sessionStorage.removeItem(SEARCH_KEY);
	}
}

// Logs in with rpcd: resolves with { session } (kept), or { message }.
async function login(username, password) {
	const r = await post(ANONYMOUS, 'session', 'login', { username, password });
	if (r.kind === 'ok' && r.data.ubus_rpc_session) {
		const session = {
			sid: r.data.ubus_rpc_session,
			username: (r.data.data && r.data.data.username) || username,
			acl: (r.data.acls && r.data.acls.ubus) || {},
		};
		keep(session);
		return { session };
	}
	if (r.kind === 'status' && r.status === 6) return { message: 'Wrong user name or password.' };
	return { message: r.message || `The login failed: ${r.text || 'no session was given'}.` };
}

// Forgets the session and has rpcd end it (the project's ACL grants
// session.destroy; were it refused, the session would expire by itself).
async function logout(s) {
	keep(null);
	if (s) await post(s.sid, 'session', 'destroy', {});
}

// What the session's ACL lets it call, as the search's state takes it.
function access(s) {
	const may = call => logic.allows(s.acl, call.object, call.method);
	return Object.fromEntries(Object.entries(calls.CALLS).map(([ name, call ]) => [ name, may(call) ]));
}

// The transport of calls.bind for the session. A refusal of a method the
// session's ACL grants means the session itself is gone (expired after
// rpcd's 300 s without a call, or destroyed elsewhere).
function transport(s) {
	return async (call, args) => {
		const r = await post(s.sid, call.object, call.method, args);
		if (r.kind === 'denied' && logic.allows(s.acl, call.object, call.method))
			throw Object.assign(new Error('The session has ended.'), { gone: true });
		return r;
	};
}

// Where a search this tab started is remembered across a reload.
const saved = {
	get: () => readStored(SEARCH_KEY),
	set: v => (v ? sessionStorage.setItem(SEARCH_KEY, JSON.stringify(v)) : sessionStorage.removeItem(SEARCH_KEY)),
};

return baseclass.extend({ restore, forget: () => keep(null), login, logout, access, transport, saved });

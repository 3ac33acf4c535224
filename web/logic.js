// What the device-search page computes without a browser: the checks of a
// search before it is sent, the progress texts, the words for how a search
// ended, the cells of a found row, the order of the table, the CSV export,
// the session's access rights and the meaning of a JSON-RPC reply. A plain script (the page loads it as is, the
// unit tests require it).
'use strict';

const RaruLogic = (() => {
  const ANY_MASK = 'FFFFFFFFFFFFFFFF';
  const LAST_PRIMARY = 250;

  // The first and last primary address of a search, as typed.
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

  // The texts beside the progress bar. `since` is what the time is measured
  // from: the start of the search by this page, or the first look at a search
  // someone else started (then from the progress seen at that moment).
  // { percent, width, elapsed, left }
  function progressTexts({ percent, now, since, sincePercent = 0, own = true, reportsProgress = true }) {
    const p = Math.min(100, Math.max(0, Number(percent) || 0));
    const shown = Math.floor(p);
    const spent = now - since;
    const elapsed = own ? `${duration(spent)} elapsed` : `watched for ${duration(spent)}`;
    let left;
    if (!reportsProgress) left = 'no progress is reported for a mask whose first digit is fixed';
    else if (p >= 100) left = 'finishing';
    else if (p - sincePercent <= 0 || spent < 1000) left = 'estimating the time left';
    else left = `about ${duration(Math.ceil(((spent / (p - sincePercent)) * (100 - p)) / 1000) * 1000)} left`;
    return { percent: `${shown} %`, width: p, elapsed, left };
  }

  const dash = '–';

  // The cells of one row of `found`, as the table and the CSV show them.
  function rowCells(row) {
    const secondary = row.secondary_address || '';
    const hasFields = secondary !== '' && row.identification != null;
    const code = row.medium_code;
    return {
      primary: row.primary_address,
      secondary: secondary || dash,
      identification: hasFields ? row.identification : dash,
      manufacturer: hasFields ? row.manufacturer : dash,
      version: hasFields && row.version != null ? String(row.version) : dash,
      medium: hasFields && code != null
        ? `${code.toString(16).toUpperCase().padStart(2, '0')} ${row.medium || ''}`.trim()
        : dash,
      collision: row.collision ? 'yes' : 'no',
    };
  }

  // Sort keys: numbers where the column holds numbers, finds without a
  // secondary address after those with one.
  function sortKey(row, key) {
    switch (key) {
    case 'primary': return [row.primary_address];
    case 'version': return row.version == null ? [1, 0] : [0, row.version];
    case 'medium': return row.medium_code == null ? [1, 0] : [0, row.medium_code];
    case 'collision': return [row.collision ? 0 : 1];
    default: {
      const field = key === 'secondary' ? row.secondary_address : row[key];
      return field ? [0, String(field)] : [1, ''];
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

  // A sorted copy; ties keep the order of the finds (by primary address, then id).
  function sortRows(rows, key, descending) {
    const dir = descending ? -1 : 1;
    return rows
      .map((row, i) => ({ row, i }))
      .sort((x, y) => dir * compare(sortKey(x.row, key), sortKey(y.row, key)) ||
        x.row.primary_address - y.row.primary_address || (x.row.id || 0) - (y.row.id || 0) || x.i - y.i)
      .map(x => x.row);
  }

  const csvColumns = [
    ['primary_address', r => r.primary_address],
    ['secondary_address', r => r.secondary_address || ''],
    ['identification', r => r.identification ?? ''],
    ['manufacturer', r => r.manufacturer ?? ''],
    ['version', r => r.version ?? ''],
    ['medium_code', r => r.medium_code ?? ''],
    ['medium', r => r.medium ?? ''],
    ['collision', r => (r.collision ? 'yes' : 'no')],
  ];

  function csvField(value) {
    const s = String(value);
    return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
  }

  // RFC 4180: a header line, CRLF line ends.
  function toCsv(rows) {
    const lines = [csvColumns.map(c => c[0]).join(',')];
    for (const r of rows) lines.push(csvColumns.map(c => csvField(c[1](r))).join(','));
    return lines.join('\r\n') + '\r\n';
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
    return Object.entries(ubusAcl).some(([obj, methods]) =>
      glob(obj, object) && Array.isArray(methods) && methods.some(m => glob(m, method)));
  }

  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

  // Which search a last_scan record (status, or the plugin's found) is of.
  function scanLabel(last) {
    return last.type === 1
      ? `Primary search of addresses ${last.addr_start} to ${last.addr_stop}`
      : `Secondary search under mask ${last.mask}`;
  }

  // What the page says of how a search ended, from its last_scan record:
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

  // ubus status codes as rpcd and the bus report them.
  const ubusStatus = [
    'OK', 'Invalid command', 'Invalid argument', 'Method not found', 'Not found',
    'No response', 'Permission denied', 'Request timed out', 'Operation not supported',
    'Unknown error', 'Connection failed',
  ];

  // What a JSON-RPC reply of uhttpd's /ubus means:
  //  {kind:'ok', data}           the call answered, data is its object (or {})
  //  {kind:'status', status, text} the call answered with a ubus error status
  //  {kind:'missing'}            the object is not on the bus
  //  {kind:'denied'}             the session may not call it, or is gone
  //  {kind:'error', message}     anything else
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

  return {
    ANY_MASK, checkRange, checkMask, maskReportsProgress, duration, progressTexts,
    rowCells, sortRows, toCsv, allows, readReply, scanLabel, outcomeView,
  };
})();

if (typeof module !== 'undefined') module.exports = RaruLogic;

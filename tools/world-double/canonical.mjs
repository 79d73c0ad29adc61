// The world's canonical JSON: object members sorted by UTF-16 code units,
// numbers and strings written as JSON.stringify writes them, no spaces.
// Written apart from the page's kit so that the double checks it.
export function canonical(value) {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean': return value ? 'true' : 'false';
    case 'number':
      if (!Number.isFinite(value)) throw new TypeError('canonical JSON has no ' + value);
      return JSON.stringify(value);
    case 'string': return JSON.stringify(value);
    case 'object': {
      if (Array.isArray(value)) return '[' + value.map((v) => (v === undefined ? 'null' : canonical(v))).join(',') + ']';
      if (typeof value.toJSON === 'function') return canonical(value.toJSON());
      const keys = Object.keys(value).filter((k) => value[k] !== undefined && typeof value[k] !== 'function').sort();
      return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
    }
    default: throw new TypeError('canonical JSON has no ' + typeof value);
  }
}

// Canonical JSON: sorted members (UTF-16 order), shortest numbers, no white space.
function fail(text: string): never {
  throw new Error(text);
}

function string_json(text: string): string {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
      if (d < 0xdc00 || d > 0xdfff) fail('surrogate sem par');
      i++;
    } else if (c >= 0xdc00 && c <= 0xdfff) fail('surrogate sem par');
  }
  return JSON.stringify(text);
}

function write(value: unknown, seen: Set<object>): string {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'boolean': return value ? 'true' : 'false';
    case 'string': return string_json(value);
    case 'number':
      if (!Number.isFinite(value)) fail('numero que nao e JSON');
      return JSON.stringify(value);
    case 'object': break;
    default: fail('valor que nao e JSON');
  }
  const obj = value as object;
  if (seen.has(obj)) fail('ciclo que nao e JSON');
  seen.add(obj);
  try {
    if (Array.isArray(obj)) {
      if (Object.getOwnPropertySymbols(obj).length) fail('simbolo que nao e JSON');
      const names = Object.getOwnPropertyNames(obj);
      if (names.length !== obj.length + 1) {
        for (let i = 0; i < obj.length; i++) if (!Object.prototype.hasOwnProperty.call(obj, i)) fail('array que nao e JSON');
        fail('propriedade de array que nao e JSON');
      }
      const parts: string[] = [];
      for (let i = 0; i < obj.length; i++) {
        const d = Object.getOwnPropertyDescriptor(obj, i);
        if (!d) fail('array que nao e JSON');
        if (d.get || d.set) fail('accessor que nao e JSON');
        parts.push(write(d.value, seen));
      }
      return '[' + parts.join(',') + ']';
    }
    const proto = Object.getPrototypeOf(obj);
    if (proto !== Object.prototype && proto !== null) fail('valor que nao e JSON');
    if (Object.getOwnPropertySymbols(obj).length) fail('simbolo que nao e JSON');
    const names = Object.getOwnPropertyNames(obj).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const parts: string[] = [];
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(obj, name)!;
      if (d.get || d.set) fail('accessor que nao e JSON');
      if (d.value === undefined) fail('valor que nao e JSON');
      parts.push(string_json(name) + ':' + write(d.value, seen));
    }
    return '{' + parts.join(',') + '}';
  } finally {
    seen.delete(obj);
  }
}

export function canonical_json(value: unknown): string {
  return write(value, new Set());
}

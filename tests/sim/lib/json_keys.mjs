// The key order of every object in a JSON text, duplicates kept, keyed by JSON pointer ("" is the root).
// JSON.parse keeps neither duplicates nor the order of integer-like keys, and the log must show both.

export function jsonKeyOrder(text) {
  let i = 0;
  const order = {};
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  const fail = () => { throw new Error(`unexpected input at ${i}`); };
  const string = () => {
    const start = i++;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    if (text[i++] !== '"') fail();
    return JSON.parse(text.slice(start, i));
  };
  const escape = (key) => key.replace(/~/g, '~0').replace(/\//g, '~1');
  const value = (pointer) => {
    ws();
    const ch = text[i];
    if (ch === '{') {
      i++;
      const keys = (order[pointer] = []);
      ws();
      if (text[i] === '}') { i++; return; }
      for (;;) {
        ws();
        if (text[i] !== '"') fail();
        const key = string();
        keys.push(key);
        ws();
        if (text[i++] !== ':') fail();
        value(`${pointer}/${escape(key)}`);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i++] === '}') return;
        fail();
      }
    }
    if (ch === '[') {
      i++;
      ws();
      if (text[i] === ']') { i++; return; }
      for (let n = 0; ; n++) {
        value(`${pointer}/${n}`);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i++] === ']') return;
        fail();
      }
    }
    if (ch === '"') return void string();
    const m = /^(?:-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 400));
    if (!m) fail();
    i += m[0].length;
  };
  try {
    value('');
    ws();
    return i === text.length ? order : null;
  } catch {
    return null;
  }
}

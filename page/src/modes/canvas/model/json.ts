// Reading and writing documents as JSON text without changing them. JSON.parse turns a float written 2.0 into 2
// (which the core then stores as an integer) and rounds integers beyond 2^53, so a document opened and saved
// again would differ from the stored one. Here a number whose written form JavaScript cannot give back is kept as
// a `CanvasNumber` holding that text, and written back as it came.

export class CanvasNumber {
  constructor(readonly raw: string) {}
  valueOf(): number {
    return Number(this.raw);
  }
  toString(): string {
    return this.raw;
  }
}

/** The numeric value of a params entry, whatever form it was kept in. */
export function paramNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (value instanceof CanvasNumber) {
    const n = Number(value.raw);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const MAX_DEPTH = 512;
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

class Reader {
  pos = 0;
  constructor(private readonly text: string) {}

  fail(what: string): never {
    throw new SyntaxError(`${what}（位置 ${this.pos}）`);
  }

  space() {
    const t = this.text;
    while (this.pos < t.length) {
      const c = t.charCodeAt(this.pos);
      if (c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d) this.pos += 1;
      else break;
    }
  }

  value(depth: number): unknown {
    if (depth > MAX_DEPTH) this.fail('JSON 嵌套层级过深');
    this.space();
    const c = this.text[this.pos];
    if (c === '{') return this.object(depth + 1);
    if (c === '[') return this.array(depth + 1);
    if (c === '"') return this.string();
    if (c === '-' || (c >= '0' && c <= '9')) return this.number();
    if (this.text.startsWith('true', this.pos)) return (this.pos += 4), true;
    if (this.text.startsWith('false', this.pos)) return (this.pos += 5), false;
    if (this.text.startsWith('null', this.pos)) return (this.pos += 4), null;
    return this.fail(c === undefined ? 'JSON 意外结束' : `JSON 中出现意外的字符 ${JSON.stringify(c)}`);
  }

  object(depth: number): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    this.pos += 1;
    this.space();
    if (this.text[this.pos] === '}') return (this.pos += 1), out;
    for (;;) {
      this.space();
      if (this.text[this.pos] !== '"') this.fail('JSON 对象的键必须是字符串');
      const key = this.string();
      this.space();
      if (this.text[this.pos] !== ':') this.fail('JSON 对象缺少冒号');
      this.pos += 1;
      const value = this.value(depth);
      // A key named __proto__ stays an own member, as JSON.parse keeps it, instead of replacing the prototype.
      // Every other key is a plain assignment: defining each member would leave thousands of records in the
      // engine's slow dictionary form, and reading a large document several times slower.
      if (key === '__proto__') Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });
      else out[key] = value;
      this.space();
      const next = this.text[this.pos];
      this.pos += 1;
      if (next === '}') return out;
      if (next !== ',') this.fail('JSON 对象缺少逗号或右括号');
    }
  }

  array(depth: number): unknown[] {
    const out: unknown[] = [];
    this.pos += 1;
    this.space();
    if (this.text[this.pos] === ']') return (this.pos += 1), out;
    for (;;) {
      out.push(this.value(depth));
      this.space();
      const next = this.text[this.pos];
      this.pos += 1;
      if (next === ']') return out;
      if (next !== ',') this.fail('JSON 数组缺少逗号或右括号');
    }
  }

  string(): string {
    const t = this.text;
    const start = this.pos;
    let i = start + 1;
    let plain = true;
    for (;;) {
      const c = t.charCodeAt(i);
      if (i >= t.length) {
        this.pos = i;
        this.fail('JSON 字符串没有结束');
      }
      if (c === 0x22) break;
      if (c < 0x20) {
        this.pos = i;
        this.fail('JSON 字符串中有控制字符');
      }
      if (c === 0x5c) {
        plain = false;
        i += 2;
        continue;
      }
      i += 1;
    }
    this.pos = i + 1;
    if (plain) return t.slice(start + 1, i);
    try {
      return JSON.parse(t.slice(start, i + 1)) as string;
    } catch {
      this.pos = start;
      return this.fail('JSON 字符串转义无效');
    }
  }

  number(): number | CanvasNumber {
    NUMBER.lastIndex = this.pos;
    const found = NUMBER.exec(this.text);
    if (!found) this.fail('JSON 数字无效');
    const raw = found[0];
    this.pos += raw.length;
    const n = Number(raw);
    return String(n) === raw ? n : new CanvasNumber(raw);
  }
}

/** Parses JSON text, keeping each number that JavaScript would rewrite as its written text. */
export function parseJsonKeepingNumbers(text: string): unknown {
  const reader = new Reader(text);
  const value = reader.value(0);
  reader.space();
  if (reader.pos < text.length) reader.fail('JSON 之后还有多余的内容');
  return value;
}

/** Writes a value as compact JSON; a kept number goes out as its written text. */
export function stringifyJsonKeepingNumbers(value: unknown): string {
  const parts: string[] = [];
  write(value, parts);
  return parts.join('');
}

function write(value: unknown, out: string[]): void {
  if (value === null || value === undefined) {
    out.push('null');
  } else if (value instanceof CanvasNumber) {
    out.push(value.raw);
  } else if (typeof value === 'number') {
    out.push(Number.isFinite(value) ? String(value) : 'null');
  } else if (typeof value === 'string') {
    out.push(JSON.stringify(value));
  } else if (typeof value === 'boolean') {
    out.push(value ? 'true' : 'false');
  } else if (Array.isArray(value)) {
    out.push('[');
    value.forEach((v, i) => {
      if (i) out.push(',');
      write(v === undefined || typeof v === 'function' ? null : v, out);
    });
    out.push(']');
  } else if (typeof value === 'object') {
    out.push('{');
    let first = true;
    for (const key of Object.keys(value)) {
      const v = (value as Record<string, unknown>)[key];
      if (v === undefined || typeof v === 'function') continue;
      if (!first) out.push(',');
      first = false;
      out.push(JSON.stringify(key), ':');
      write(v, out);
    }
    out.push('}');
  } else {
    out.push('null');
  }
}

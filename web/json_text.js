// A JSON reader that keeps every number as the text the library wrote.
//
// JSON.parse turns numbers into doubles: a 64-bit integer above 2^53 loses
// digits, and a float written "1.0" comes back as 1. The viewer shows values
// as the JSON form spells them, so numbers stay text here (JsonNumber), and
// objects have no prototype, so that a column named "__proto__" is a key
// like any other. Strings, arrays, true, false and null are as JSON.parse
// makes them. writeJson writes such a value back, numbers as their text.

export class JsonNumber {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

const escapes = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
const numberPattern = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const plainRun = /[^"\\]*/y;

export function parseJson(text) {
  let at = 0;

  const fail = (what) => {
    throw new SyntaxError(`JSON: ${what} at ${at}`);
  };
  const skipSpace = () => {
    while (at < text.length) {
      const c = text.charCodeAt(at);
      if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) break;
      at += 1;
    }
  };
  const expect = (word) => {
    if (!text.startsWith(word, at)) fail(`expected ${word}`);
    at += word.length;
  };

  const readString = () => {
    at += 1;
    let out = '';
    for (;;) {
      plainRun.lastIndex = at;
      plainRun.exec(text);
      out += text.slice(at, plainRun.lastIndex);
      at = plainRun.lastIndex;
      if (at >= text.length) fail('unterminated string');
      if (text[at] === '"') {
        at += 1;
        return out;
      }
      const kind = text[at + 1];
      if (kind === 'u') {
        const hex = text.slice(at + 2, at + 6);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad \\u escape');
        out += String.fromCharCode(parseInt(hex, 16));
        at += 6;
      } else if (kind in escapes) {
        out += escapes[kind];
        at += 2;
      } else {
        fail('bad escape');
      }
    }
  };

  const readValue = () => {
    skipSpace();
    const c = text[at];
    if (c === '{') {
      at += 1;
      const object = Object.create(null);
      skipSpace();
      if (text[at] === '}') {
        at += 1;
        return object;
      }
      for (;;) {
        skipSpace();
        if (text[at] !== '"') fail('expected a key');
        const key = readString();
        skipSpace();
        expect(':');
        object[key] = readValue();
        skipSpace();
        if (text[at] === ',') {
          at += 1;
        } else if (text[at] === '}') {
          at += 1;
          return object;
        } else {
          fail('expected , or }');
        }
      }
    }
    if (c === '[') {
      at += 1;
      const array = [];
      skipSpace();
      if (text[at] === ']') {
        at += 1;
        return array;
      }
      for (;;) {
        array.push(readValue());
        skipSpace();
        if (text[at] === ',') {
          at += 1;
        } else if (text[at] === ']') {
          at += 1;
          return array;
        } else {
          fail('expected , or ]');
        }
      }
    }
    if (c === '"') return readString();
    if (c === 't') return expect('true'), true;
    if (c === 'f') return expect('false'), false;
    if (c === 'n') return expect('null'), null;
    numberPattern.lastIndex = at;
    const match = numberPattern.exec(text);
    if (match === null) fail('unexpected character');
    at = numberPattern.lastIndex;
    return new JsonNumber(match[0]);
  };

  const value = readValue();
  skipSpace();
  if (at !== text.length) fail('text after the document');
  return value;
}

// A value of parseJson's as JSON text: numbers as their text, keys in their order.
export function writeJson(value) {
  if (value instanceof JsonNumber) return value.text;
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map(writeJson).join(',')}]`;
  return `{${Object.entries(value).map(([key, each]) => `${JSON.stringify(key)}:${writeJson(each)}`).join(',')}}`;
}

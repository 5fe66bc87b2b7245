// multipart/form-data reading that keeps every part, in order, with its own headers and raw bytes.

function boundaryOf(contentType) {
  const m = /;\s*boundary=(?:"([^"]*)"|([^;\s]+))/i.exec(contentType ?? '');
  return m ? m[1] ?? m[2] : null;
}

// Parameters of a Content-Disposition value: quoted strings may carry backslash escapes.
function dispositionParams(value) {
  const params = {};
  const re = /;\s*([^=;\s]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g;
  let m;
  while ((m = re.exec(value))) {
    params[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
  }
  return params;
}

// → { parts: [{ name, filename, contentType, headers: [[name, value]], bytes }], error }
export function parseMultipart(body, contentType) {
  const boundary = boundaryOf(contentType);
  if (!boundary) return { parts: [], error: 'no boundary in content type' };
  const delimiter = Buffer.from(`--${boundary}`, 'latin1');
  const nextDelimiter = Buffer.from(`\r\n--${boundary}`, 'latin1');
  const parts = [];
  let pos = body.indexOf(delimiter);
  if (pos < 0) return { parts, error: 'boundary not found' };
  pos += delimiter.length;
  for (;;) {
    if (body[pos] === 0x2d && body[pos + 1] === 0x2d) return { parts, error: null };
    const lineEnd = body.indexOf('\r\n', pos);
    if (lineEnd < 0) return { parts, error: 'unterminated delimiter line' };
    const headEnd = body.indexOf('\r\n\r\n', lineEnd);
    const headText = headEnd === lineEnd ? '' : body.toString('utf8', lineEnd + 2, headEnd);
    if (headEnd < 0) return { parts, error: 'unterminated part headers' };
    const end = body.indexOf(nextDelimiter, headEnd + 4);
    if (end < 0) return { parts, error: 'missing closing boundary' };
    const headers = headText
      .split('\r\n')
      .filter(Boolean)
      .map((line) => {
        const colon = line.indexOf(':');
        return colon < 0 ? [line, ''] : [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
      });
    const header = (n) => headers.find(([k]) => k.toLowerCase() === n)?.[1];
    const disposition = dispositionParams(header('content-disposition') ?? '');
    parts.push({
      name: disposition.name ?? null,
      filename: disposition.filename ?? null,
      contentType: header('content-type') ?? null,
      headers,
      bytes: body.subarray(headEnd + 4, end),
    });
    pos = end + nextDelimiter.length;
  }
}

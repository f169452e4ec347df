// A small static web server on 127.0.0.1 for the demo and the browser test:
// serves the files of one or more directories (the first that has a file
// wins), e.g. the viewer and vidstow's basedir, as an operator's web server
// would. Everything is sent with "Cache-Control: no-cache": the playlists and
// state files are replaced in place. Segments could be cached (a segment's
// name is never used again while its camera's directory exists); no-cache for
// them too costs requests but is never wrong.
//
//   node tools/webserve.mjs [--port N] DIR [DIR...]
//
// --port 0 (the default) picks a free port. The first line of standard
// output is the server's address, e.g. http://127.0.0.1:41234/
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
  '.png': 'image/png',
};

let port = 0;
const roots = [];
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else roots.push(path.resolve(args[i]));
}
if (!roots.length || !Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node webserve.mjs [--port N] DIR [DIR...]');
  process.exit(2);
}

function find(urlPath) {
  let rel;
  try {
    rel = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (rel.includes('\0')) return null;
  if (rel.endsWith('/')) rel += 'index.html';
  for (const root of roots) {
    const file = path.join(root, path.normalize(rel));
    if (file !== root && !file.startsWith(root + path.sep)) return null;
    try {
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not in this root
    }
  }
  return null;
}

const server = http.createServer((req, res) => {
  const urlPath = new URL(req.url, 'http://localhost').pathname;
  const file = req.method === 'GET' || req.method === 'HEAD' ? find(urlPath) : null;
  if (!file) {
    res.writeHead(404, {'Content-Type': 'text/plain', 'Cache-Control': 'no-cache'});
    res.end('not found\n');
    return;
  }
  let body;
  try {
    body = fs.readFileSync(file); // whole: segments are replaced, not grown
  } catch {
    res.writeHead(404, {'Content-Type': 'text/plain', 'Cache-Control': 'no-cache'});
    res.end('not found\n');
    return;
  }
  const ext = path.extname(file);
  res.writeHead(200, {
    'Content-Type': TYPES[ext] || 'text/plain; charset=utf-8',
    'Content-Length': body.length,
    'Cache-Control': 'no-cache',
  });
  res.end(req.method === 'HEAD' ? undefined : body);
});

server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));

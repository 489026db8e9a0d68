// A small backend for trying the launcher: the routes it polls and a page.
import { createServer } from 'node:http';
import { readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

const port: number = Number(process.env.PORT ?? 5679);
const page = join(process.cwd(), '..', 'frontend', 'dist', 'index.html');
if (process.env.STORAGE_PATH) mkdirSync(process.env.STORAGE_PATH, { recursive: true });

const server = createServer((req, res) => {
  const url = req.url ?? '/';
  if (url === '/api/v1/health') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: true, mode: process.env.NODE_ENV }));
  } else if (url === '/api/v1/ai-configs') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ data: [] }));
  } else if (url === '/' || url === '/index.html') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(readFileSync(page));
  } else {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'not found' }));
  }
});

server.listen(port, '127.0.0.1', () => {
  console.log(`demo backend listening on http://127.0.0.1:${port}/`);
});

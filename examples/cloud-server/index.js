// A small cloud companion for trying the launcher: it answers its health route.
'use strict';
const http = require('http');
const port = Number(process.env.PORT || 4000);
http
  .createServer((req, res) => {
    res.writeHead(req.url === '/health' ? 200 : 404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: req.url === '/health', name: process.env.CLOUD_NAME || 'demo' }));
  })
  .listen(port, '127.0.0.1', () => console.log(`demo cloud companion on http://127.0.0.1:${port}/`));

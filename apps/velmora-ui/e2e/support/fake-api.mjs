// The service web API, faked on 127.0.0.1: a few JSON routes and a request log.
import { createServer } from 'node:http';

export async function startFakeApi(routes = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body });
      const key = `${req.method} ${new URL(req.url, 'http://127.0.0.1').pathname}`;
      const route = routes[key];
      const [status, reply] = route ? route(req, body) : [404, { message: 'Not found' }];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

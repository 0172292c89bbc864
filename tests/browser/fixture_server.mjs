// Throw-away stand-in for the agent's panel routes while the real server is
// being written: serves the page with the agent's security headers and
// answers the routes from an in-memory state the tests change directly.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';

const PAGE = fileURLToPath(new URL('../../src/panel/page/index.html', import.meta.url));

export async function startFixture(state) {
  const sessions = new Set();
  const html = await readFile(PAGE);
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (req.method === 'POST' && req.headers['x-vigla'] !== '1') {
      res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('Forbidden\n');
    }
    res.setHeader('Cache-Control', 'no-store');
    res.setHeader('X-Frame-Options', 'DENY');
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Content-Security-Policy',
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'");
    const json = (status, v) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify(v) + '\n');
    };
    const cookie = /(?:^|;\s*)vigla_session=([^;]+)/.exec(req.headers.cookie || '');
    const authed = !state.network || (cookie && sessions.has(cookie[1]));
    const newSession = () => {
      const t = randomBytes(32).toString('base64url');
      sessions.add(t);
      res.setHeader('Set-Cookie', `vigla_session=${t}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict`);
    };
    let body = {};
    if (req.method === 'POST') {
      let raw = '';
      for await (const c of req) raw += c;
      try { body = JSON.parse(raw) || {}; } catch { body = {}; }
    }
    const str = (v) => (typeof v === 'string' ? v : '');
    const pub = ['/', '/api/panel', '/api/panel/login', '/api/panel/setup'];
    if (!pub.includes(path) && !authed) return json(401, { error: 'panel_login_required' });
    const route = `${req.method} ${path}`;
    switch (route) {
      case 'GET /':
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        return res.end(html);
      case 'GET /api/panel':
        return json(200, { authed: !!authed, passwordSet: !!state.password, requiresPassword: state.network, version: '0.4.0' });
      case 'POST /api/panel/setup':
        if (!state.network || state.password) return json(400, { error: 'not_allowed' });
        if (str(body.code) !== state.setupCode) return json(401, { error: 'Kurulum kodu hatalı.' });
        if ([...str(body.password)].length < 8) return json(400, { error: 'Panel şifresi en az 8 karakter olmalı.' });
        state.password = str(body.password);
        newSession();
        return json(200, { ok: true });
      case 'POST /api/panel/login':
        if (!state.password || str(body.password) !== state.password) return json(401, { error: 'Panel şifresi hatalı.' });
        newSession();
        return json(200, { ok: true });
      case 'GET /api/status':
        return json(200, { version: '0.4.0', signedIn: state.signedIn, email: state.signedIn ? state.email : '', printers: state.printers, events: state.events });
      case 'POST /api/login':
        if (!str(body.email).trim() || !str(body.password)) return json(400, { error: 'E-posta ve şifre gerekli.' });
        if (str(body.email).trim() !== state.email || str(body.password) !== state.accountPassword) {
          return json(401, { error: 'E-posta veya şifre hatalı.' });
        }
        state.signedIn = true;
        return json(200, { ok: true });
      case 'POST /api/logout':
        state.signedIn = false;
        return json(200, { ok: true });
      case 'POST /api/reload':
        return json(200, { ok: true });
      default:
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found\n');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// Loopback stand-in for the backend: serves ui/ under /__splash/ (and at the
// root, for pages whose relative references resolve there), an "editor" page
// at "/", and scripted answers for /api/desktop-status and /api/health.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.ico': 'image/x-icon',
};

export const EDITOR_HTML = '<!DOCTYPE html><title>editor</title><p>editor</p>';

export async function startServer(uiDir) {
  const state = {
    requests: [], // {path, at, headers}
    // Answers: an object {code, json | body, destroy, delayMs} or an async function returning one.
    status: { code: 200, json: { message: '', percent: -1 } },
    health: [{ code: 503 }], // a queue; its last answer repeats
    editor: null, // an answer for "/" in place of the editor page
  };

  async function answer(res, given) {
    const a = typeof given === 'function' ? await given() : given;
    if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
    if (a.destroy) { res.socket.destroy(); return; }
    const body = a.json !== undefined ? JSON.stringify(a.json) : (a.body ?? '');
    res.writeHead(a.code ?? 200, {
      'Content-Type': a.json !== undefined ? 'application/json' : 'text/plain',
      // A cached answer would hide polls that do not bypass the cache.
      'Cache-Control': 'max-age=3600',
    });
    res.end(a.code === 204 ? undefined : body);
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const p = url.pathname;
    state.requests.push({ path: p, at: Date.now(), headers: req.headers });
    try {
      if (p === '/api/desktop-status') return await answer(res, state.status);
      if (p === '/api/health') {
        const next = state.health.length > 1 ? state.health.shift() : state.health[0];
        return await answer(res, next);
      }
      if (p === '/') {
        if (state.editor) return await answer(res, state.editor);
        res.writeHead(200, { 'Content-Type': TYPES['.html'] });
        return res.end(EDITOR_HTML);
      }
      // "/__splash", "/__splash/...", "/__splashx/..." and root file names.
      const rest = p.replace(/^\/__splash[^/]*/, '');
      const name = rest === '' || rest.endsWith('/') ? 'index.html' : path.posix.basename(rest);
      const file = path.join(uiDir, name);
      if (!name.startsWith('.') && fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
        return res.end(fs.readFileSync(file));
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    } catch (e) {
      res.socket?.destroy();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    state, port,
    reset() {
      state.requests.length = 0;
      state.status = { code: 200, json: { message: '', percent: -1 } };
      state.health = [{ code: 503 }];
      state.editor = null;
    },
    count(p, since = 0) { return state.requests.filter((r) => r.path === p && r.at >= since).length; },
    close() { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// Serves the built page (ui/dist) from a real HTTP server on loopback, the way the launcher
// serves it: a file when the path names one, index.html for every other path (the router uses
// HTML5 history, so "/news" must load the page too), always with the page's content policy.
//
// The page was built with the dev values, in which the community API, the download server, the
// documentation site and the two outside links all live on the devserver's origin. `apiBase`
// points that origin at the test's own API server; the script is rewritten as it is served.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { contentPolicy } from '../../../build/contentPolicy.js'

const uiDir = fileURLToPath(new URL('../../../', import.meta.url))
export const distDir = path.join(uiDir, 'dist')

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.webp': 'image/webp',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json'
}

// The origin the page was built with: the environment of the build, else ui/.env.
export function builtApiBase() {
  if (process.env.VITE_API_BASE) return process.env.VITE_API_BASE
  const env = fs.readFileSync(path.join(uiDir, '.env'), 'utf8')
  const m = /^VITE_API_BASE=(.*)$/m.exec(env)
  if (!m) throw new Error('ui/.env has no VITE_API_BASE')
  return m[1].trim()
}

// `dir`: another build of the page to serve instead of ui/dist.
export async function servePage({ apiBase, dir = distDir } = {}) {
  if (!fs.existsSync(path.join(dir, 'index.html'))) throw new Error(`${dir} is missing: run \`npm run build\` first`)
  const from = builtApiBase()
  // The launcher serves the page with its content policy; so does this server, for the API the page
  // is pointed at, so every browser test runs the page under the policy.
  const policy = contentPolicy(apiBase ?? from)
  const scriptCache = new Map()

  function readScript(file) {
    if (!scriptCache.has(file)) {
      let text = fs.readFileSync(file, 'utf8')
      if (apiBase) {
        // The addresses live in the entry script; the chunks of the other views may not name any.
        const entry = path.basename(file).startsWith('index-')
        if (entry && !text.includes(from)) throw new Error(`the built page does not use ${from}; rebuild it with the dev values`)
        text = text.split(from).join(apiBase)
      }
      scriptCache.set(file, text)
    }
    return scriptCache.get(file)
  }

  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, 'http://localhost')
    let file = path.join(dir, path.normalize(decodeURIComponent(pathname)))
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dir, 'index.html')
    const ext = path.extname(file)
    try {
      const body = ext === '.js' ? readScript(file) : fs.readFileSync(file)
      res.writeHead(200, {
        'Content-Type': TYPES[ext] || 'application/octet-stream',
        'Cache-Control': 'no-store',
        'Content-Security-Policy': policy
      })
      res.end(body)
    } catch (err) {
      res.writeHead(500, { 'Content-Type': 'text/plain' })
      res.end(String(err.message))
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections()
      return new Promise((resolve) => server.close(resolve))
    }
  }
}

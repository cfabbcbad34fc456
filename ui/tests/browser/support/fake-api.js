// A real HTTP server on loopback standing in for the community API server. Every reply carries
// Access-Control-Allow-Origin, as the page fetches it cross-origin from the launcher's origin.
//
//   const api = await startFakeApi({ '/status': 'ok', '/playercount': 42 })
//   api.url                      base address, e.g. http://127.0.0.1:40123
//   api.set(path, value)         value: anything, sent as JSON with status 200; or
//                                reply({ status, body, raw, delayMs, hold }) where body is sent as
//                                JSON, raw as text as it is, and hold keeps the request open until
//                                api.release(path); or a function (req, url) returning either
//   api.requests                 every request as { path, at }
//   api.count(path)              how many requests reached that path
//   api.waitFor(path, n)         resolves once n requests reached the path
//   api.release(path)            answers the held requests of that path
//   await api.close()
// Paths without a reply answer 404.
import http from 'node:http'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const REPLY = Symbol('reply')

export const reply = (answer) => ({ [REPLY]: true, ...answer })

export async function startFakeApi(replies = {}) {
  const table = new Map(Object.entries(replies))
  const requests = []
  const held = new Map()
  const waiters = []

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost')
    requests.push({ path: url.pathname, at: Date.now() })
    for (const w of waiters.slice()) if (w.check()) waiters.splice(waiters.indexOf(w), 1)
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...headers, 'Access-Control-Allow-Methods': 'GET', 'Access-Control-Allow-Headers': '*' })
      return res.end()
    }
    let value = table.has(url.pathname) ? table.get(url.pathname) : reply({ status: 404, raw: 'Not Found' })
    if (typeof value === 'function') value = await value(req, url)
    const answer = value !== null && typeof value === 'object' && value[REPLY] ? value : { body: value }
    if (answer.hold) await new Promise((resolve) => held.set(url.pathname, [...(held.get(url.pathname) || []), resolve]))
    if (answer.delayMs) await sleep(answer.delayMs)
    const status = answer.status ?? 200
    if ('raw' in answer) {
      res.writeHead(status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' })
      return res.end(String(answer.raw))
    }
    res.writeHead(status, { ...headers, 'Content-Type': 'application/json' })
    res.end(answer.body === undefined ? '' : JSON.stringify(answer.body))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`

  const count = (path) => requests.filter((r) => r.path === path).length
  return {
    url,
    requests,
    count,
    set(path, reply) {
      table.set(path, reply)
    },
    waitFor(path, n = 1, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const w = { check: () => count(path) >= n && (clearTimeout(timer), resolve(), true) }
        const timer = setTimeout(() => reject(new Error(`${path} was requested ${count(path)} times, not ${n}`)), timeoutMs)
        if (!w.check()) waiters.push(w)
      })
    },
    release(path) {
      for (const resolve of held.get(path) || []) resolve()
      held.delete(path)
    },
    async close() {
      for (const path of held.keys()) this.release(path)
      server.closeAllConnections()
      await new Promise((resolve) => server.close(resolve))
    }
  }
}

// A loopback address where nothing listens: requests to it fail without a reply.
export async function deadAddress() {
  const server = http.createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`
  await new Promise((resolve) => server.close(resolve))
  return url
}

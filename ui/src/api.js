// The one module that talks to the community API server, and the addresses the page hands to the
// native side or opens in the browser. Components and store actions call these functions; nothing
// else in the page imports axios.
//
// Shared helpers for the views:
//   apiGet(path)            GET base + path. Resolves to the body: parsed JSON when it parses, else
//                           the text. Rejects with an ApiFailure { code, status, body, message }.
//   failureCode(err)        "ERR_NETWORK" (no reply), "ERR_BAD_REQUEST" (4xx), "ERR_BAD_RESPONSE"
//                           (5xx or any other status outside 200-299).
//   statusFailure(body)     reads a "/status" body: null when connected, else the failure code to
//                           show ("N/A" for a reply that is neither "ok" nor carries a status).
//   getChart(path)          the chart fallback: "/chart/day" answered with 404 is retried once as
//                           "/chart"; every other failure rejects.
//   parseMetric(body)       a "/playercount", "/playerpeak" or "/playeraverage" body as a finite
//                           number, or null when it gives no value.
//   getMetric(path)         apiGet + parseMetric; a failed request logs and gives null.
//   chartSeries(body)       a chart body normalised to { server: [], connect: [] } sample lists.
//   joinSeries(body)        the two series joined on their exact "date" strings:
//                           { dates: [...], server: [n|null...], connect: [n|null...] }, dates in
//                           time order, null where a series has no sample (a gap in the chart).
import axios from 'axios'

const env = import.meta.env

export const API_BASE = env.VITE_API_BASE
export const DOWNLOAD_BASE = env.VITE_DOWNLOAD_BASE
export const DOCS_BASE = env.VITE_DOCS_BASE
export const DISCORD_URL = env.VITE_DISCORD_URL
export const WEBSITE_URL = env.VITE_WEBSITE_URL

export const MANIFEST_URL = `${DOWNLOAD_BASE}/data/latest.json`
export const CHECKSUM_URL = `${DOWNLOAD_BASE}/data/checksum.json`
export const DOCS_HOME_URL = `${DOCS_BASE}/`
export const TOS_URL = `${DOCS_BASE}/aszf.pdf`

export const ERR_NETWORK = 'ERR_NETWORK'
export const ERR_BAD_REQUEST = 'ERR_BAD_REQUEST'
export const ERR_BAD_RESPONSE = 'ERR_BAD_RESPONSE'

// A request the server has not answered within this time is given up and fails as if no reply had
// come (ERR_NETWORK), so that no view waits on a server that stopped answering.
export const REQUEST_TIMEOUT_MS = 20000

// axios' defaults give the rest: no retry, no added headers, and a body read as JSON when it
// parses and as text otherwise.
const http = axios.create()

export class ApiFailure extends Error {
  constructor({ code, status = null, body, message }) {
    super(message)
    this.name = 'ApiFailure'
    this.code = code
    this.status = status
    this.body = body
  }
}

export function failureCode(err) {
  const status = err?.response?.status
  if (typeof status !== 'number') return ERR_NETWORK
  if (status >= 400 && status < 500) return ERR_BAD_REQUEST
  return ERR_BAD_RESPONSE
}

function toFailure(err) {
  if (err instanceof ApiFailure) return err
  return new ApiFailure({
    code: failureCode(err),
    status: err?.response?.status ?? null,
    body: err?.response?.data,
    message: err?.message || String(err)
  })
}

export function apiGet(path, base = API_BASE) {
  // The page's own timer rather than the transport's, so that the give-up follows the page's clock.
  const abort = new AbortController()
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS)
  return http
    .get(`${base}${path}`, { signal: abort.signal })
    .then(
      (res) => res.data,
      (err) => Promise.reject(toFailure(err))
    )
    .finally(() => clearTimeout(timer))
}

export function statusFailure(body) {
  if (body === 'ok') return null
  if (body !== null && typeof body === 'object' && !Array.isArray(body)) {
    const code = body.status
    if ((typeof code === 'number' && Number.isFinite(code)) || (typeof code === 'string' && code !== '')) return code
  }
  // Any other reply is an answer the page cannot trust: it must not open the views on it.
  return 'N/A'
}

export async function getChart(path) {
  try {
    return await apiGet(path)
  } catch (err) {
    if (path === '/chart/day' && err.status === 404) return apiGet('/chart')
    throw err
  }
}

export function parseMetric(body) {
  if (body === null || body === undefined || body === '') return null
  const value = Number(body)
  return Number.isFinite(value) ? value : null
}

export async function getMetric(path) {
  try {
    return parseMetric(await apiGet(path))
  } catch (err) {
    console.error(err.body ?? err.message)
    return null
  }
}

const sampleList = (value) => (Array.isArray(value) ? value : [])

export function chartSeries(body) {
  if (Array.isArray(body)) return { server: body, connect: [] }
  if (body !== null && typeof body === 'object') return { server: sampleList(body.server), connect: sampleList(body.connect) }
  return { server: [], connect: [] }
}

function playersByDate(samples) {
  const map = new Map()
  for (const s of samples) {
    if (s === null || typeof s !== 'object' || typeof s.date !== 'string') continue
    if (map.has(s.date)) continue
    const players = s.players === null || s.players === '' ? NaN : Number(s.players)
    map.set(s.date, Number.isFinite(players) ? players : null)
  }
  return map
}

export function joinSeries(body) {
  const { server, connect } = chartSeries(body)
  const serverMap = playersByDate(server)
  const connectMap = playersByDate(connect)
  const dates = [...new Set([...serverMap.keys(), ...connectMap.keys()])]
  // Dates that do not parse go last, in the order they came; the sort is stable.
  const instant = (d) => {
    const t = Date.parse(d)
    return Number.isNaN(t) ? Infinity : t
  }
  dates.sort((a, b) => {
    const ta = instant(a)
    const tb = instant(b)
    return ta === tb ? 0 : ta < tb ? -1 : 1
  })
  return {
    dates,
    server: dates.map((d) => (serverMap.has(d) ? serverMap.get(d) : null)),
    connect: dates.map((d) => (connectMap.has(d) ? connectMap.get(d) : null))
  }
}

// @vitest-environment node
import http from 'node:http'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { apiGet, joinSeries, chartSeries, parseMetric, statusFailure } from '../../src/api.js'

// path -> [status, content type, body text]
const replies = {
  '/text-ok': [200, 'text/plain', 'ok'],
  '/json-ok': [200, 'application/json', '"ok"'],
  '/number': [200, 'application/json', '42'],
  '/number-as-text': [200, 'text/plain', '42'],
  '/object': [200, 'application/json', '{"status":503}'],
  '/empty': [200, 'text/plain', ''],
  '/null': [200, 'application/json', 'null'],
  '/broken-json': [200, 'application/json', '{"status":'],
  '/not-found': [404, 'text/plain', 'Not Found'],
  '/teapot': [418, 'application/json', '{"why":"teapot"}'],
  '/server-error': [500, 'text/plain', 'boom'],
  '/unavailable': [503, 'application/json', '{"status":"down"}'],
  '/moved-for-good': [399, 'text/plain', 'odd'],
  '/chart/day': [404, 'text/plain', 'no day'],
  '/chart/week': [404, 'text/plain', 'no week'],
  '/chart/month': [200, 'application/json', '[{"date":"2026-01-01T00:00:00Z","players":3}]'],
  '/chart': [200, 'application/json', '{"server":[],"connect":[]}'],
  '/playerpeak': [200, 'application/json', '"17"'],
  '/playeraverage': [500, 'text/plain', 'average broke']
}

let server
let base
let dead
const hits = []

beforeAll(async () => {
  server = http.createServer((req, res) => {
    hits.push(req.url)
    const [status, type, body] = replies[req.url] ?? [404, 'text/plain', 'Not Found']
    res.writeHead(status, { 'Content-Type': type })
    res.end(body)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  base = `http://127.0.0.1:${server.address().port}`
  const closed = http.createServer()
  await new Promise((r) => closed.listen(0, '127.0.0.1', r))
  dead = `http://127.0.0.1:${closed.address().port}`
  await new Promise((r) => closed.close(r))
})

afterAll(() => new Promise((r) => server.close(r)))

describe('apiGet', () => {
  it.each([
    ['/text-ok', 'ok'],
    ['/json-ok', 'ok'],
    ['/number', 42],
    ['/number-as-text', 42],
    ['/object', { status: 503 }],
    ['/empty', ''],
    ['/null', null],
    ['/broken-json', '{"status":']
  ])('reads %s as JSON when it parses, else as text', async (path, body) => {
    expect(await apiGet(path, base)).toEqual(body)
  })

  it.each([
    ['/not-found', 'ERR_BAD_REQUEST', 404],
    ['/teapot', 'ERR_BAD_REQUEST', 418],
    ['/server-error', 'ERR_BAD_RESPONSE', 500],
    ['/unavailable', 'ERR_BAD_RESPONSE', 503],
    ['/moved-for-good', 'ERR_BAD_RESPONSE', 399]
  ])('fails %s with %s and its status', async (path, code, status) => {
    const err = await apiGet(path, base).catch((e) => e)
    expect(err).toMatchObject({ name: 'ApiFailure', code, status })
  })

  it('fails with ERR_NETWORK and no status when nothing answers', async () => {
    const err = await apiGet('/status', dead).catch((e) => e)
    expect(err).toMatchObject({ code: 'ERR_NETWORK', status: null })
  })

  it('keeps the failed reply body for the log', async () => {
    const err = await apiGet('/teapot', base).catch((e) => e)
    expect(err.body).toEqual({ why: 'teapot' })
  })
})

describe('statusFailure', () => {
  it.each([
    ['ok', null],
    [{ status: 503 }, 503],
    [{ status: 'maintenance' }, 'maintenance'],
    [{ status: 0 }, 0],
    [{ status: 'ok' }, 'ok'],
    ['OK', 'N/A'],
    ['', 'N/A'],
    [null, 'N/A'],
    [42, 'N/A'],
    [[], 'N/A'],
    [{}, 'N/A'],
    [{ status: null }, 'N/A'],
    [{ status: '' }, 'N/A'],
    [{ status: { nested: 1 } }, 'N/A'],
    [{ state: 'down' }, 'N/A']
  ])('reads %j as %j', (body, code) => {
    expect(statusFailure(body)).toEqual(code)
  })
})

describe('getChart', () => {
  // The module reads the API base at import; this suite talks to the test server through it.
  const load = async () => {
    vi.resetModules()
    vi.stubEnv('VITE_API_BASE', base)
    return (await import('../../src/api.js')).getChart
  }

  it('asks "/chart" exactly once when "/chart/day" answers 404', async () => {
    const getChartHere = await load()
    hits.length = 0
    expect(await getChartHere('/chart/day')).toEqual({ server: [], connect: [] })
    expect(hits).toEqual(['/chart/day', '/chart'])
  })

  it('fails a 404 of another range without a second request', async () => {
    const getChartHere = await load()
    hits.length = 0
    await expect(getChartHere('/chart/week')).rejects.toMatchObject({ status: 404 })
    expect(hits).toEqual(['/chart/week'])
  })

  it('passes a working range through', async () => {
    const getChartHere = await load()
    expect(await getChartHere('/chart/month')).toEqual([{ date: '2026-01-01T00:00:00Z', players: 3 }])
  })
})

describe('parseMetric', () => {
  it.each([
    [42, 42],
    ['17', 17],
    ['8.5', 8.5],
    [0, 0],
    ['0', 0],
    [null, null],
    [undefined, null],
    ['', null],
    ['abc', null],
    ['Infinity', null],
    [{}, null],
    [NaN, null]
  ])('reads %j as %j', (body, value) => {
    expect(parseMetric(body)).toBe(value)
  })

  it('gives no value and logs the body of a failed request', async () => {
    vi.resetModules()
    vi.stubEnv('VITE_API_BASE', base)
    const { getMetric: getMetricHere } = await import('../../src/api.js')
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await getMetricHere('/playeraverage')).toBeNull()
    expect(log).toHaveBeenCalledWith('average broke')
    expect(await getMetricHere('/playerpeak')).toBe(17)
  })
})

describe('chart bodies', () => {
  const a = { date: '2026-01-01T10:00:00Z', players: 5 }
  const b = { date: '2026-01-01T11:00:00Z', players: '7' }

  it.each([
    ['a bare array', [a, b], { server: [a, b], connect: [] }],
    ['both series', { server: [a], connect: [b] }, { server: [a], connect: [b] }],
    ['a missing member', { server: [a] }, { server: [a], connect: [] }],
    ['a member that is not an array', { server: 'x', connect: { 0: a } }, { server: [], connect: [] }],
    ['null', null, { server: [], connect: [] }],
    ['text', 'oops', { server: [], connect: [] }]
  ])('normalises %s', (_, body, series) => {
    expect(chartSeries(body)).toEqual(series)
  })

  it('joins on exact date strings, in time order, with gaps as null', () => {
    const body = {
      server: [
        { date: '2026-01-01T12:00:00Z', players: 9 },
        { date: '2026-01-01T10:00:00Z', players: '4' }
      ],
      connect: [
        { date: '2026-01-01T10:00:00Z', players: 2 },
        { date: '2026-01-01T11:00:00Z', players: '3' }
      ]
    }
    expect(joinSeries(body)).toEqual({
      dates: ['2026-01-01T10:00:00Z', '2026-01-01T11:00:00Z', '2026-01-01T12:00:00Z'],
      server: [4, null, 9],
      connect: [2, 3, null]
    })
  })

  it('keeps two spellings of one instant as two columns', () => {
    const joined = joinSeries({
      server: [{ date: '2026-01-01T10:00:00Z', players: 1 }],
      connect: [{ date: '2026-01-01T10:00:00+00:00', players: 2 }]
    })
    expect(joined.dates).toEqual(['2026-01-01T10:00:00Z', '2026-01-01T10:00:00+00:00'])
    expect(joined.server).toEqual([1, null])
    expect(joined.connect).toEqual([null, 2])
  })

  it('draws a bare array as the game-server series alone', () => {
    expect(joinSeries([a, b])).toEqual({ dates: [a.date, b.date], server: [5, 7], connect: [null, null] })
  })

  it('skips samples it cannot place and blanks values that are not numbers', () => {
    const joined = joinSeries([null, { players: 3 }, { date: 5, players: 1 }, { date: a.date, players: 'many' }, { date: 'not a date', players: 1 }])
    expect(joined).toEqual({ dates: [a.date, 'not a date'], server: [null, 1], connect: [null, null] })
  })

  it('returns empty series for an empty body', () => {
    expect(joinSeries([])).toEqual({ dates: [], server: [], connect: [] })
  })
})

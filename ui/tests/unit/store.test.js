// @vitest-environment node
import http from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

// The status check talks to a real server; each case sets what "/status" answers.
let reply
let server
let base
let dead

beforeAll(async () => {
  server = http.createServer((req, res) => {
    const [status, type, body] = reply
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

async function freshStore(apiBase = base) {
  vi.resetModules()
  vi.stubEnv('VITE_API_BASE', apiBase)
  const { createAppStore } = await import('../../src/store.js')
  return createAppStore()
}

const settled = (store) => vi.waitFor(() => expect(store.state.processApiConnection).toBe(false), { timeout: 3000 })

describe('status check', () => {
  beforeEach(() => {
    reply = [200, 'text/plain', 'ok']
  })

  it('starts with every flag down', async () => {
    const store = await freshStore()
    expect(store.state).toEqual({
      processApiConnection: false,
      apiConnectionFailed: false,
      apiMaintenance: false,
      apiIsConnected: false,
      checkForUpdates: false,
      showUninstallDialog: false,
      progressInstall: false,
      newsBadge: false
    })
  })

  it('marks the check as running and clears an old failure at once', async () => {
    const store = await freshStore(dead)
    store.dispatch('intializeApp')
    await settled(store)
    expect(store.state.apiConnectionFailed).toBe('ERR_NETWORK')
    store.dispatch('intializeApp')
    expect(store.state).toMatchObject({ processApiConnection: true, apiConnectionFailed: false, apiIsConnected: false })
    await settled(store)
  })

  it.each([
    ['plain-text ok', [200, 'text/plain', 'ok'], false],
    ['JSON string "ok"', [200, 'application/json', '"ok"'], false],
    ['an object with status 503', [200, 'application/json', '{"status":503}'], 503, true],
    ['an object with a text status', [200, 'application/json', '{"status":"karbantartás"}'], 'karbantartás', true],
    ['HTTP 500', [500, 'text/plain', 'ok'], 'ERR_BAD_RESPONSE'],
    ['HTTP 404', [404, 'application/json', '{"status":404}'], 'ERR_BAD_REQUEST'],
    ['an empty body', [200, 'text/plain', ''], 'N/A'],
    ['another text', [200, 'text/plain', 'maybe'], 'N/A'],
    ['an object without status', [200, 'application/json', '{"state":"up"}'], 'N/A'],
    ['an object with an empty status', [200, 'application/json', '{"status":""}'], 'N/A'],
    ['a bare number', [200, 'application/json', '200'], 'N/A']
  ])('%s', async (_, answer, failure, maintenance = false) => {
    reply = answer
    const store = await freshStore()
    store.dispatch('intializeApp')
    await settled(store)
    expect(store.state.apiConnectionFailed).toEqual(failure)
    expect(store.state.apiMaintenance).toBe(maintenance)
    expect(store.state.apiIsConnected).toBe(failure === false)
    expect(store.state.checkForUpdates).toBe(failure === false)
  })

  it('reports ERR_NETWORK when nothing answers', async () => {
    const store = await freshStore(dead)
    store.dispatch('intializeApp')
    await settled(store)
    expect(store.state).toMatchObject({ apiConnectionFailed: 'ERR_NETWORK', apiIsConnected: false, checkForUpdates: false })
  })
})

describe('plain actions', () => {
  it.each([
    ['noUpdate', undefined, { checkForUpdates: false }],
    ['continueOffline', undefined, { apiConnectionFailed: false, checkForUpdates: true }],
    ['showUninstallDialog', undefined, { showUninstallDialog: true }],
    ['dismissUninstallDialog', undefined, { showUninstallDialog: false }],
    ['setProgressInstall', { percent: 5, text: 'x' }, { progressInstall: { percent: 5, text: 'x' } }],
    ['setProgressInstall', false, { progressInstall: false }],
    ['addNewsBadge', undefined, { newsBadge: true }],
    ['removeNewsBadge', undefined, { newsBadge: false }]
  ])('%s(%j)', async (action, payload, expected) => {
    const store = await freshStore()
    store.replaceState({ ...store.state, apiConnectionFailed: 'ERR_NETWORK', checkForUpdates: true, showUninstallDialog: true, newsBadge: true, progressInstall: 1 })
    await store.dispatch(action, payload)
    expect(store.state).toMatchObject(expected)
  })
})

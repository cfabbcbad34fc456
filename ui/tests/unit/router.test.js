import { beforeAll, describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppStore } from '../../src/store.js'
import { createAppRouter, routes } from '../../src/router.js'

// The views other than Home are loaded on their first visit; load them once up front so that a
// navigation that goes ahead settles within the moment `attempt` gives it.
beforeAll(async () => {
  await Promise.all(routes.map((r) => (typeof r.component === 'function' ? r.component() : null)))
}, 60000)

// A refused navigation never settles; give it a moment and look at where the router stands.
const attempt = (router, path) => Promise.race([router.push(path), new Promise((r) => setTimeout(r, 30))])

async function setup(state, { started = true } = {}) {
  const store = createAppStore()
  const router = createAppRouter(store, createMemoryHistory())
  if (started) {
    await router.push('/')
  }
  Object.assign(store.state, state)
  return { store, router }
}

describe('routes', () => {
  it('names the four views', () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual([
      ['/', 'Home'],
      ['/news', 'News'],
      ['/chart', 'Chart'],
      ['/settings', 'Settings']
    ])
  })
})

describe('navigation guard', () => {
  it.each([
    ['nothing set', {}, true],
    ['connection failed', { apiConnectionFailed: 'ERR_NETWORK' }, false],
    ['connection failed with code 0', { apiConnectionFailed: 0 }, false],
    ['uninstall dialog open', { showUninstallDialog: true }, false],
    ['download running', { progressInstall: { percent: 10, text: 'Letöltés...' } }, false],
    ['launcher update check', { checkForUpdates: true }, false],
    ['status check running', { processApiConnection: true }, false],
    ['connected, update check done', { apiIsConnected: true, checkForUpdates: false }, true]
  ])('a later navigation with %s goes ahead: %s', async (_, state, allowed) => {
    const { router } = await setup(state)
    await attempt(router, '/news')
    expect(router.currentRoute.value.path).toBe(allowed ? '/news' : '/')
  })

  it.each([
    ['status check running', { processApiConnection: true }, true],
    ['launcher update check', { checkForUpdates: true }, true],
    ['connection failed', { apiConnectionFailed: 'ERR_BAD_RESPONSE' }, false],
    ['download running', { progressInstall: { percent: 1, text: 'x' } }, false]
  ])('the initial route with %s goes ahead: %s', async (_, state, allowed) => {
    const { router } = await setup(state, { started: false })
    await attempt(router, '/chart')
    expect(router.currentRoute.value.path).toBe(allowed ? '/chart' : '/')
    expect(router.currentRoute.value.matched.length).toBe(allowed ? 1 : 0)
  })

  it('lets the next navigation replace a refused one once work is over', async () => {
    const { store, router } = await setup({ progressInstall: { percent: 50, text: 'x' } })
    await attempt(router, '/news')
    expect(router.currentRoute.value.path).toBe('/')
    store.state.progressInstall = false
    await router.push('/settings')
    expect(router.currentRoute.value.path).toBe('/settings')
  })
})

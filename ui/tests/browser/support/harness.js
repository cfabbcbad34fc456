// One call that brings up what a browser test needs: the fake community API, the built page
// served against it, and a browser page with the fake native side.
//
//   const app = await openApp(browser, { api: { '/status': 'ok' }, native: { settings: ... } })
//   app.page, app.api (see fake-api.js), app.url (the page's origin)
//   await app.close()
// A usual API (status ok, no news, 12 players, no event, empty charts) is used for every path
// the test does not name; pass path: '/news' to start on another route, goto: false to open the
// page yourself, and dist to serve another build of the page than ui/dist.
import { startFakeApi } from './fake-api.js'
import { servePage } from './page-server.js'
import { installFakeNative } from './fake-native.js'
import { newPage } from './browser.js'

export const usualApi = () => ({
  '/status': 'ok',
  '/lastnews': 0,
  '/playercount': 12,
  '/event': null,
  '/playerpeak': 30,
  '/playeraverage': 8.5,
  '/chart/day': [],
  '/chart/week': [],
  '/chart/month': [],
  '/news/1': { data: [], allCount: 0, perPage: 5, currPage: 1 }
})

// The terms are accepted unless a test says otherwise, so the modal stays out of the way.
export const usualNative = () => ({ settings: { flags: { accepted_tos: true } } })

export async function openApp(browser, { api = {}, native = {}, path = '/', goto = true, apiBase, dist } = {}) {
  const fakeApi = await startFakeApi({ ...usualApi(), ...api })
  const server = await servePage({ apiBase: apiBase ?? fakeApi.url, dir: dist })
  const page = await newPage(browser)
  await installFakeNative(page, { ...usualNative(), ...native })
  if (goto) await page.goto(server.url + path)
  return {
    page,
    api: fakeApi,
    url: server.url,
    async close() {
      await page.context().close()
      await server.close()
      await fakeApi.close()
    }
  }
}

// Servers that stop answering, in a real browser against a real API server and the fake native side:
// a stuck transfer is said and retried, no view waits for ever, and the game still starts while only
// the community API is down. The page's clock is moved on rather than waited for.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { deadAddress, reply } from './support/fake-api.js'
import { advance, fakeCalls, fakeState, setPaused } from './support/fake-native.js'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(() => browser?.close())

async function withApp(options, body) {
  const app = await openApp(browser, { ...options, goto: false })
  try {
    await app.page.clock.install()
    await app.page.goto(app.url + (options.path ?? '/'))
    await body(app)
  } finally {
    await app.close()
  }
}

const EXE = 'Multi Theft Auto.exe'
const accepted = { flags: { accepted_tos: true } }
const installed = { 'C:\\Valdren': { version: '1.0.0', files: { [EXE]: 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' } } }
const held = reply({ hold: true })
const UNREACHABLE_API = 'A közösségi szerver nem érhető el, vagy nem válaszolt időben.'

async function go(page, title, path) {
  await page.locator('.nav-link', { hasText: title }).click()
  await page.waitForURL((url) => url.pathname === path)
}

describe('a stuck transfer', () => {
  it('says that nothing has come for 30 s, keeps the cancel, and its retry ends the stuck transfer at once and goes on', async () => {
    const native = { settings: accepted, manifest: { version: '1.2.0', size: 8 * 1048576 }, chunks: 8 }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      // The transfer goes quiet after three of its eight parts.
      await advance(page, 3)
      await page.getByText('Letöltés... (3,0 MB / 8,0 MB)').waitFor()
      await page.clock.runFor(29000)
      assert.equal(await page.getByText('megakadt').count(), 0)
      await page.clock.runFor(1500)
      await page.getByText('A letöltés megakadt: 30 másodperce nem érkezett adat.').waitFor()
      assert.ok(await page.getByRole('button', { name: 'Megszakítás' }).isVisible(), 'the stall hid the cancel')
      await screenshot(page, 'home-download-stalled')

      // Not waiting for the launcher's own limit: the stuck transfer is stopped and begun again at once.
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.filter((c) => c.cmd === 'download_client').length === 2)
      assert.equal((await fakeCalls(page, 'cancel_download')).length, 1)
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal((await fakeState(page)).resumedFrom, 3 * 1048576)
      assert.equal(await page.getByText('A letöltés megszakítva.', { exact: false }).count(), 0, 'a retry is no cancel')
    })
  })

  it('drops the notice when bytes come again', async () => {
    await withApp({ native: { settings: accepted } }, async ({ page }) => {
      await page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await advance(page, 2)
      await page.clock.runFor(31000)
      await page.getByText('A letöltés megakadt: 30 másodperce nem érkezett adat.').waitFor()
      await advance(page, 1)
      await page.getByText('Letöltés... (').waitFor()
      assert.equal(await page.getByText('megakadt').count(), 0)
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal((await fakeCalls(page, 'download_client')).length, 1)
    })
  })
})

describe('servers that stop answering', () => {
  it('Home gives up the client check after 25 s and checks again on the button', async () => {
    const native = { settings: accepted, folders: installed, hang: ['check_client_update'] }
    await withApp({ native }, async ({ page }) => {
      await page.getByText('Frissítések keresése...').waitFor()
      await page.clock.runFor(25500)
      await page.getByText('A frissítések keresése nem sikerült. A szerver nem válaszolt időben.').waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.hang = []))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
    })
  })

  it('News and Statistics give up after 20 s, say so, and load on the button', async () => {
    await withApp({ native: { settings: accepted, folders: installed } }, async ({ page, api }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      for (const path of ['/news/1', '/chart/day', '/playercount', '/playerpeak', '/playeraverage']) api.set(path, held)

      await go(page, 'Hírek', '/news')
      await api.waitFor('/news/1')
      await page.clock.runFor(20500)
      await page.getByText(`A hírek betöltése nem sikerült. ${UNREACHABLE_API}`).waitFor()
      assert.equal(await page.locator('.page-body svg.fa-spin').count(), 0)
      await screenshot(page, 'news-unreachable')
      api.set('/news/1', { data: [{ id: 3, title: 'Megjött', date: '2026-01-02', imgUrl: '', badgeColor: 'blue', badgeTitle: 'Hír', text: '<p>x</p>' }], allCount: 1, perPage: 5, currPage: 1 })
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByText('Megjött').waitFor()
      assert.equal(await page.getByText('A hírek betöltése nem sikerült.').count(), 0)

      await go(page, 'Statisztika', '/chart')
      await api.waitFor('/chart/day')
      await page.clock.runFor(20500)
      await page.getByText(`A statisztika betöltése nem sikerült. ${UNREACHABLE_API}`).waitFor()
      assert.equal(await page.locator('.placeholder').count(), 0)
      assert.deepEqual(await page.locator('.card .fs-2').allInnerTexts(), ['N/A', 'N/A', 'N/A'])
      await screenshot(page, 'chart-unreachable')
      for (const path of ['/chart/day', '/playercount', '/playerpeak', '/playeraverage']) api.set(path, path === '/chart/day' ? [] : 7)
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.locator('.apexcharts-svg').waitFor()
      assert.deepEqual(await page.locator('.card .fs-2').allInnerTexts(), ['7', '7', '7'])
    })
  })

  it('Settings gives up the version check after 25 s, keeps the folder button and checks again', async () => {
    const native = { settings: { ...accepted, install_path: 'C:\\Valdren' }, folders: installed }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.hang = ['check_client_update']))
      await go(page, 'Beállítások', '/settings')
      await page.clock.runFor(25500)
      await page.getByText('A telepített verzió ellenőrzése nem sikerült. A szerver nem válaszolt időben.').waitFor()
      assert.equal((await page.locator('.client-version').innerText()).trim(), 'N/A')
      assert.equal(await page.getByRole('button', { name: 'Telepítési útvonal módosítása' }).isDisabled(), false)
      await screenshot(page, 'settings-unreachable')
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.hang = []))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.locator('.client-version', { hasText: 'v1.0.0' }).waitFor()
      await page.getByRole('button', { name: 'Kliens eltávolítása' }).waitFor()
    })
  })

  it('the game starts with the community API down from the start', async () => {
    const dead = await deadAddress()
    const native = { settings: accepted, folders: installed }
    await withApp({ native, apiBase: dead }, async ({ page }) => {
      await page.getByText('Hibakód: ERR_NETWORK').waitFor()
      await page.getByRole('button', { name: 'Tovább a játékhoz' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.getByText('A játékosszám nem elérhető.').waitFor()
      await screenshot(page, 'home-api-down')
      await go(page, 'Hírek', '/news')
      await page.getByText(`A hírek betöltése nem sikerült. ${UNREACHABLE_API}`).waitFor()
      await go(page, 'Csatlakozás', '/')
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText('Kliens indítása...').waitFor()
      assert.equal((await fakeState(page)).gameStarts.length, 1)
    })
  })
})

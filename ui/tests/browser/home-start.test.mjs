// How the Home view starts its work: the community API's requests go out beside the native chain,
// neither waiting for the other, while the chain keeps its own order (the folder first, then whether
// a client is there, then the update check in that folder), and a folder that cannot be loaded
// stops the chain.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser } from './support/browser.js'
import { openApp } from './support/harness.js'
import { reply } from './support/fake-api.js'
import { fakeCalls } from './support/fake-native.js'

const FOLDER = 'D:\\Games\\Valdren'
const CHAIN = ['load_install_path', 'default_install_path', 'is_client_installed', 'check_client_update']
const installed = {
  settings: { flags: { accepted_tos: true }, install_path: FOLDER },
  folders: { [FOLDER]: { version: '1.0.0', files: { 'Multi Theft Auto.exe': 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' } } }
}
const chainCalls = async (page) => (await fakeCalls(page)).filter((c) => CHAIN.includes(c.cmd))
const badge = (page) => page.locator('.page-body .badge.bg-blue-lt')

describe('the Home view\'s start', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(() => browser?.close())

  it('runs the native chain in order while the API has not answered', async () => {
    const app = await openApp(browser, {
      native: installed,
      api: { '/playercount': reply({ body: 31, hold: true }), '/event': reply({ body: null, hold: true }) }
    })
    try {
      await app.page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      // Both requests were sent before the chain ended, and neither has been answered.
      assert.equal(app.api.count('/playercount'), 1)
      assert.equal(app.api.count('/event'), 1)
      assert.ok(await badge(app.page).locator('svg.fa-circle-notch.fa-spin').count())
      const calls = await chainCalls(app.page)
      assert.deepEqual(
        calls.map((c) => [c.cmd, c.args.clientDir]),
        [['load_install_path', undefined], ['is_client_installed', FOLDER], ['check_client_update', FOLDER]]
      )
      assert.match(calls[2].args.manifestUrl, /\/data\/latest\.json$/)
      app.api.release('/playercount')
      await badge(app.page).getByText('31').waitFor()
    } finally {
      await app.close()
    }
  })

  it('asks the API while the install folder is still loading', async () => {
    const app = await openApp(browser, { native: { ...installed, hang: ['load_install_path'] }, api: { '/playercount': 44 } })
    try {
      await badge(app.page).getByText('44').waitFor()
      await app.api.waitFor('/event')
      assert.equal(await app.page.getByText('Frissítések keresése...').count(), 1)
      assert.deepEqual((await chainCalls(app.page)).map((c) => c.cmd), ['load_install_path'])
    } finally {
      await app.close()
    }
  })

  it('stops the chain when the install folder cannot be loaded, and still shows the players', async () => {
    const app = await openApp(browser, { native: { ...installed, fail: { load_install_path: 'Hozzaferes megtagadva. (os error 5)' } }, api: { '/playercount': 9 } })
    try {
      await app.page.getByRole('button', { name: 'Újrapróbálkozás' }).waitFor()
      await badge(app.page).getByText('9').waitFor()
      assert.deepEqual((await chainCalls(app.page)).map((c) => c.cmd), ['load_install_path'])
      assert.equal(await app.page.getByRole('button', { name: 'Játék indítása' }).count(), 0)
    } finally {
      await app.close()
    }
  })
})

// The Home view in a real browser, against the fake native side and a real API server: banner,
// refresh, install, update, verification and start, and the navigation lock while work runs.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { reply } from './support/fake-api.js'
import { advance, fakeCalls, fakeState, openedUrls, setPaused } from './support/fake-native.js'

let browser
before(async () => {
  browser = await launchBrowser()
})
after(() => browser?.close())

async function withApp(options, body) {
  const app = await openApp(browser, options)
  try {
    await body(app)
  } finally {
    await app.close()
  }
}

const EXE = 'Multi Theft Auto.exe'
const goodFiles = () => ({ [EXE]: 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' })
const accepted = { flags: { accepted_tos: true } }
const region = (page) => page.locator('.v-col-2.banner-top')
const badgeText = async (page) => (await page.locator('.badge.bg-blue-lt').innerText()).trim()
const panelText = (page) => region(page).locator('p').innerText()
const barPercent = async (page) => Number(await region(page).locator('.progress-bar').getAttribute('aria-valuenow'))

async function assertNavigationBlocked(page) {
  for (const title of ['Hírek', 'Statisztika', 'Beállítások']) {
    await page.locator('.nav-link', { hasText: title }).click()
    await page.waitForTimeout(80)
    assert.equal(new URL(page.url()).pathname, '/', `"${title}" navigated`)
  }
}

async function assertNavigationFree(page) {
  await page.locator('.nav-link', { hasText: 'Hírek' }).click()
  await page.waitForURL('**/news')
  await page.locator('.nav-link', { hasText: 'Csatlakozás' }).click()
  await page.waitForURL((url) => url.pathname === '/')
}

describe('banner', () => {
  it('shows the community name, the player count and opens the three links', async () => {
    await withApp({}, async ({ page, api }) => {
      await page.getByText('Kliens letöltése').waitFor()
      assert.equal(await page.locator('.banner-top h1').innerText(), 'Valdren')
      assert.equal(await badgeText(page), '12 online játékos')
      const bg = await page.locator('.v-grid').evaluate((e) => e.style.backgroundImage)
      // 180deg is the default direction, which the browser leaves out when it writes the value back.
      const shade = 'rgba\\(25, 25, 30, 0.8\\), rgba\\(25, 25, 30, 0\\), rgba\\(25, 25, 30, 0.8\\)'
      assert.match(bg, new RegExp(`^linear-gradient\\(${shade}\\), linear-gradient\\(90deg, ${shade}\\), url\\("/banner/[1-6]\\.webp"\\)$`))
      for (const name of ['Discord', 'Fórum', 'Weboldal']) await page.getByRole('button', { name }).click()
      assert.deepEqual(await openedUrls(page, 3), [`${api.url}/discord`, `${api.url}/forum`, `${api.url}/forum`])
      const banner = await page.evaluate(async (url) => (await fetch(url)).status, bg.match(/\/banner\/\d\.webp/)[0])
      assert.equal(banner, 200)
    })
  })

  it('shows a running event with its picture, keeps it through empty replies and refreshes every 30 s', async () => {
    const event = { title: 'Nyári fesztivál', dateText: '2026.07.01 - 07.14', imgUrl: 'https://cdn.example/fesztival.webp' }
    await withApp({ api: { '/event': event }, goto: false }, async ({ page, api, url }) => {
      await page.clock.install()
      await page.goto(url + '/')
      await page.getByText('Nyári fesztivál').waitFor()
      assert.deepEqual(await page.locator('.banner-top h1, .banner-top h2').allInnerTexts(), ['Nyári fesztivál', '2026.07.01 - 07.14'])
      assert.match(await page.locator('.v-grid').evaluate((e) => e.style.backgroundImage), /url\("https:\/\/cdn\.example\/fesztival\.webp"\)$/)
      await screenshot(page, 'home-event')

      api.set('/event', reply({ raw: '' }))
      api.set('/playercount', 57)
      const before = api.count('/event')
      await page.clock.runFor(30000)
      await api.waitFor('/event', before + 1)
      await page.getByText('57 online játékos').waitFor()
      assert.equal(await page.locator('.banner-top h1').innerText(), 'Nyári fesztivál')

      api.set('/event', { title: 'Csak cím', imgUrl: '/x".webp' })
      api.set('/playercount', reply({ status: 500, raw: 'x' }))
      await page.clock.runFor(30000)
      await api.waitFor('/event', before + 2)
      await page.locator('.banner-top h1', { hasText: 'Valdren' }).waitFor()
      assert.equal(await badgeText(page), '57 online játékos')
      assert.match(await page.locator('.v-grid').evaluate((e) => e.style.backgroundImage), /url\("\/x\\"\.webp"\)$/)
    })
  })

  it('keeps the spinner while the player count fails', async () => {
    await withApp({ api: { '/playercount': reply({ status: 503, raw: 'x' }) } }, async ({ page, api }) => {
      await api.waitFor('/playercount')
      await page.getByText('Kliens letöltése').waitFor()
      assert.equal(await page.locator('.badge.bg-blue-lt svg.fa-spin').count(), 1)
      assert.equal(await badgeText(page), '')
    })
  })

  it('stops polling once the view is left', async () => {
    await withApp({ goto: false }, async ({ page, api, url }) => {
      await page.clock.install()
      await page.goto(url + '/')
      await page.getByText('Kliens letöltése').waitFor()
      await page.locator('.nav-link', { hasText: 'Statisztika' }).click()
      await page.waitForURL('**/chart')
      const count = api.count('/event')
      await page.clock.runFor(95000)
      await page.waitForTimeout(200)
      assert.equal(api.count('/event'), count)
    })
  })
})

describe('first install', () => {
  it('downloads and unpacks with progress texts, blocks navigation, then offers the start', async () => {
    const native = { settings: accepted, manifest: { version: '1.2.0', size: 870318080 }, chunks: 4, packageEntries: 3 }
    await withApp({ native }, async ({ page, api }) => {
      await page.getByText('Kliens letöltése').waitFor()
      await screenshot(page, 'home-not-installed')
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      assert.equal(await panelText(page), 'Letöltés...')

      await advance(page, 1)
      assert.equal(await panelText(page), 'Letöltés... (207.5 MB / 830.0 MB)')
      assert.equal(await barPercent(page), 25)
      await screenshot(page, 'home-downloading')
      await assertNavigationBlocked(page)
      await advance(page, 1)
      assert.equal(await panelText(page), 'Letöltés... (415.0 MB / 830.0 MB)')
      assert.equal(await region(page).locator('.progress-bar').evaluate((e) => e.style.width), '50%')

      await advance(page, 3)
      assert.equal(await panelText(page), 'Kicsomagolás... (33%)')
      await screenshot(page, 'home-extracting')
      await advance(page, 1)
      assert.equal(await panelText(page), 'Kicsomagolás... (66%)')

      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal(await region(page).locator('small').innerText(), 'v1.2.0')
      await screenshot(page, 'home-ready')

      // No stored folder: every command used the default one.
      const calls = await page.evaluate(() => window.__VALDREN_FAKE__.calls)
      const folders = calls.map((c) => c.args.clientDir ?? c.args.targetDir ?? c.args.installPath).filter((v) => v !== undefined)
      assert.ok(folders.length >= 4)
      assert.ok(folders.every((f) => f === 'C:\\Valdren'))
      assert.deepEqual((await fakeCalls(page, 'download_client'))[0].args, {
        manifestUrl: `${api.url}/data/latest.json`,
        targetDir: 'C:\\Valdren',
        eventName: 'client:progress'
      })
      assert.deepEqual(await page.evaluate(() => window.__VALDREN_FAKE__.listeners()), [])
      await assertNavigationFree(page)
    })
  })

  it('returns to the download button when the download fails', async () => {
    const native = { settings: accepted, downloadError: 'A letoltott fajl ellenorzo osszege nem egyezik.' }
    await withApp({ native }, async ({ page }) => {
      // Pausing holds every long command, the start-up checks too: only once the view offers the download.
      await page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      // Held at its first download event: the progress text would otherwise pass too quickly to be seen.
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await advance(page, 1)
      await page.getByText('Letöltés... (').waitFor()
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      assert.ok(page.consoleMessages.includes('error: A letoltott fajl ellenorzo osszege nem egyezik.'))
      assert.deepEqual(await page.evaluate(() => window.__VALDREN_FAKE__.listeners()), [])
      await assertNavigationFree(page)
    })
  })

  it('uses the stored install folder', async () => {
    const native = { settings: { ...accepted, install_path: 'D:\\Games\\Valdren' }, folders: { 'D:\\Games\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.deepEqual((await fakeCalls(page, 'is_client_installed')).map((c) => c.args), [{ clientDir: 'D:\\Games\\Valdren' }])
    })
  })
})

describe('update', () => {
  it('offers the update and shows "Frissítés..." while it downloads', async () => {
    const native = {
      settings: accepted,
      manifest: { version: '1.1.0', size: 4 * 1048576 },
      chunks: 2,
      folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } }
    }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék frissítése' }).waitFor()
      await screenshot(page, 'home-out-of-date')
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Játék frissítése' }).click()
      assert.equal(await panelText(page), 'Frissítés...')
      await advance(page, 1)
      assert.equal(await panelText(page), 'Frissítés... (2.0 MB / 4.0 MB)')
      await screenshot(page, 'home-updating')
      await assertNavigationBlocked(page)
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal(await region(page).locator('small').innerText(), 'v1.1.0')
    })
  })
})

describe('verification and start', () => {
  it('verifies every file, starts the game and keeps the panel', async () => {
    const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page, api }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await screenshot(page, 'home-ready-to-start')
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      assert.equal(await panelText(page), 'Fájlok ellenőrzése...')
      await advance(page, 2)
      assert.equal(await panelText(page), 'Fájlok ellenőrzése... (1/3)')
      assert.equal(await barPercent(page), 33)
      await screenshot(page, 'home-verifying')
      await assertNavigationBlocked(page)
      await setPaused(page, false)
      await page.getByText('Kliens indítása...').waitFor()
      assert.equal(await barPercent(page), 100)
      await screenshot(page, 'home-starting')
      const state = await fakeState(page)
      assert.equal(state.gameStarts.length, 1)
      assert.deepEqual((await fakeCalls(page, 'verify_install_checksums'))[0].args, {
        checksumJsonUrl: `${api.url}/data/checksum.json`,
        installPath: 'C:\\Valdren',
        eventName: 'client:checksum_progress'
      })
      await page.waitForFunction(() => window.__VALDREN_FAKE__.listeners().length === 0)
      await assertNavigationBlocked(page)
    })
  })

  it('offers the repair as "Játék frissítése" when files changed or are missing but no update exists', async () => {
    const cases = [
      { name: 'changed', files: { ...goodFiles(), 'mta/core.dll': 'bad' } },
      { name: 'missing', files: { [EXE]: 'ok', 'mta/core.dll': 'ok' } }
    ]
    for (const c of cases) {
      const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files: c.files } } }
      await withApp({ native }, async ({ page }) => {
        await page.getByRole('button', { name: 'Játék indítása' }).click()
        const repair = page.getByRole('button', { name: 'Játék frissítése' })
        await repair.waitFor()
        await repair.locator('svg.fa-arrows-rotate').waitFor()
        assert.equal((await fakeState(page)).gameStarts.length, 0, c.name)
        assert.equal((await fakeCalls(page, 'check_client_update')).length, 2, c.name)
        await page.waitForFunction(() => window.__VALDREN_FAKE__.listeners().length === 0)
        if (c.name === 'changed') await screenshot(page, 'home-repair-offered')

        // The repair is the update's flow: download panel, then ready with every file good again.
        await setPaused(page, true)
        await repair.click()
        assert.equal(await panelText(page), 'Frissítés...')
        await assertNavigationBlocked(page)
        await setPaused(page, false)
        await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
        assert.deepEqual((await fakeCalls(page, 'download_client'))[0].args.targetDir, 'C:\\Valdren', c.name)
        await page.getByRole('button', { name: 'Játék indítása' }).click()
        await page.getByText('Kliens indítása...').waitFor()
        assert.equal((await fakeState(page)).gameStarts.length, 1, c.name)
      })
    }
  })

  it('goes through the update check to "Játék frissítése" when files are missing and a new version exists', async () => {
    const files = { [EXE]: 'ok', 'mta/core.dll': 'ok' }
    const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { version: '1.1.0', size: 1048576 }))
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByRole('button', { name: 'Játék frissítése' }).waitFor()
      assert.equal((await fakeState(page)).gameStarts.length, 0)
      await assertNavigationFree(page)
    })
  })

  it('stays on "Frissítés ellenőrzése sikertelen." when that check fails', async () => {
    const files = { ...goodFiles(), 'mta/game_sa.dll': 'bad' }
    const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { error: 'error sending request for url (http://127.0.0.1:9/data/latest.json)' }))
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText('Frissítés ellenőrzése sikertelen.').waitFor()
      assert.equal(await barPercent(page), 100)
      await screenshot(page, 'home-check-failed')
      await assertNavigationBlocked(page)
    })
  })

  it('shows a verification error with the native text and keeps it', async () => {
    const native = { settings: accepted, checksumError: 'error sending request for url (http://127.0.0.1:9/data/checksum.json)', folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText('Hiba: error sending request for url (http://127.0.0.1:9/data/checksum.json)').waitFor()
      await screenshot(page, 'home-verification-error')
      await assertNavigationBlocked(page)
    })
  })

  it('shows the missing game program as an error', async () => {
    const files = { 'mta/core.dll': 'ok' }
    const native = { settings: accepted, checksumFiles: ['mta/core.dll'], folders: { 'C:\\Valdren': { version: '1.0.0', files } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText('Hiba: Nem talalhato: C:\\Valdren\\Multi Theft Auto.exe').waitFor()
    })
  })

  it('brings the start button back when the verification cannot be started', async () => {
    const native = { settings: accepted, fail: { verify_install_checksums: 'Command verify_install_checksums not found' }, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.some((c) => c.cmd === 'verify_install_checksums'))
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.waitForFunction(() => window.__VALDREN_FAKE__.listeners().length === 0)
      await assertNavigationFree(page)
    })
  })
})

describe('client check', () => {
  it('keeps "Frissítések keresése..." when the download server cannot be reached, with navigation free', async () => {
    const native = { settings: accepted, manifest: { error: 'error sending request for url (http://127.0.0.1:9/data/latest.json)' }, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByText('Frissítések keresése...').waitFor()
      await page.waitForTimeout(300)
      assert.equal(await panelText(page), 'Frissítések keresése...')
      await screenshot(page, 'home-checking')
      await assertNavigationFree(page)
    })
  })
})

// The Home view in a real browser, against the fake native side and a real API server: banner,
// refresh, install, update, verification and start, and the navigation lock while work runs.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { assertAccessible } from './support/axe.js'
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
const OFFLINE_START = 'A letöltőszerver nem érhető el, ezért a játék a legutóbb sikeresen ellenőrzött fájllista alapján indul.'
const goodFiles = () => ({ [EXE]: 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' })
const accepted = { flags: { accepted_tos: true } }
const region = (page) => page.locator('.v-col-2.banner-top')
const badgeText = async (page) => (await page.locator('.badge.bg-blue-lt').innerText()).trim()
const panelText = (page) => region(page).locator('p').innerText()
const barPercent = async (page) => Number(await region(page).locator('.progress-bar').getAttribute('aria-valuenow'))

// The drawn bar's share of its track, and how far the track's colour over the page's #19191e is
// from it (the largest channel difference).
const barLook = (page) =>
  region(page).evaluate((r) => {
    const track = r.querySelector('.progress')
    const filled = r.querySelector('.progress-bar').getBoundingClientRect().width / track.getBoundingClientRect().width
    const colour = getComputedStyle(track).backgroundColor
    const [red, green, blue, alpha = 1] = colour.match(/[\d.]+/g).map(Number)
    const over = (c, page) => c * alpha + page * (1 - alpha)
    const trackContrast = Math.max(...[[red, 25], [green, 25], [blue, 30]].map(([c, p]) => Math.abs(over(c, p) - p)))
    return { filled: Math.round(filled * 100) / 100, track: colour, trackContrast }
  })

async function assertNavigationBlocked(page) {
  for (const title of ['Hírek', 'Statisztika', 'Beállítások']) {
    await page.locator('.nav-link', { hasText: title }).click()
    await page.waitForTimeout(80)
    assert.equal(new URL(page.url()).pathname, '/', `"${title}" navigated`)
  }
}

// Whether the page cancels F5 now: it may only while a download or a verification runs.
const reloadBlocked = (page) =>
  page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true })
    document.body.dispatchEvent(e)
    return e.defaultPrevented
  })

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
      assert.equal(await page.locator('.badge.bg-blue-lt').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 255, 255)')
      await assertAccessible(page, 'the Home view')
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

  it('rings the button that the keyboard reached, the main button too', async () => {
    await withApp({}, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      const rings = {}
      for (let i = 0; i < 12 && !rings['Kliens letöltése']; i++) {
        await page.keyboard.press('Tab')
        const focused = await page.evaluate(() => {
          const e = document.activeElement
          const s = getComputedStyle(e)
          return e.tagName === 'BUTTON' ? { name: e.textContent.trim(), ring: `${s.outlineStyle} ${s.outlineWidth}` } : null
        })
        if (focused) rings[focused.name] = focused.ring
      }
      assert.deepEqual(rings, { Discord: 'solid 2px', Fórum: 'solid 2px', Weboldal: 'solid 2px', 'Kliens letöltése': 'solid 2px' })
      await screenshot(page, 'home-main-button-focused')
      // A click gives no ring.
      await page.getByRole('button', { name: 'Discord' }).click()
      assert.equal(await page.getByRole('button', { name: 'Discord' }).evaluate((e) => getComputedStyle(e).outlineStyle), 'none')
    })
  })

  it('stops its transitions and animations for a player who asked for less motion', async () => {
    await withApp({}, async ({ page }) => {
      const main = page.getByRole('button', { name: 'Kliens letöltése' })
      await main.waitFor()
      const motion = () => main.evaluate((e) => {
        const s = getComputedStyle(e)
        const probe = document.createElement('i')
        probe.className = 'fa-spin'
        e.parentElement.append(probe)
        const spin = getComputedStyle(probe).animationName
        probe.remove()
        return { transition: s.transitionDuration.split(',').some((d) => parseFloat(d) > 0), spin }
      })
      assert.deepEqual(await motion(), { transition: true, spin: 'fa-spin' })
      await page.emulateMedia({ reducedMotion: 'reduce' })
      assert.deepEqual(await motion(), { transition: false, spin: 'none' })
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

  it('says the player count is not available while it fails, instead of a spinner', async () => {
    await withApp({ api: { '/playercount': reply({ status: 503, raw: 'x' }) } }, async ({ page, api }) => {
      await api.waitFor('/playercount')
      await page.getByText('Kliens letöltése').waitFor()
      await page.getByText('A játékosszám nem elérhető.').waitFor()
      assert.equal(await page.locator('.badge.bg-blue-lt svg.fa-spin').count(), 0)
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
      // The folder it goes to is shown before it is chosen for good.
      assert.equal(await region(page).locator('small').innerText(), 'Telepítés ide: C:\\Valdren')
      await screenshot(page, 'home-not-installed')
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      assert.equal(await panelText(page), 'Letöltés...')

      await advance(page, 1)
      assert.equal(await panelText(page), 'Letöltés... (207,5 MB / 830,0 MB)')
      assert.equal(await barPercent(page), 25)
      // The bar is where the text says at once, on a track that stands out from the page.
      const bar = await barLook(page)
      assert.equal(bar.filled, 0.25)
      assert.ok(bar.trackContrast >= 25, `the track is ${bar.track} on the page's #19191e`)
      await screenshot(page, 'home-downloading')
      await assertNavigationBlocked(page)
      await advance(page, 1)
      assert.equal(await panelText(page), 'Letöltés... (415,0 MB / 830,0 MB)')
      await assertAccessible(page, 'a download')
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
      // The folder was stored before the download wrote there, so every view finds the client.
      const order = (await fakeCalls(page)).map((c) => c.cmd).filter((c) => c === 'save_install_path' || c === 'download_client')
      assert.deepEqual(order, ['save_install_path', 'download_client'])
      assert.equal((await fakeState(page)).settings.install_path, 'C:\\Valdren')
      await assertNavigationFree(page)
      await page.locator('.nav-link', { hasText: 'Beállítások' }).click()
      await page.locator('.client-version', { hasText: 'v1.2.0' }).waitFor()
      assert.equal((await page.locator('.install-path').innerText()).trim(), 'C:\\Valdren')
      await page.getByRole('button', { name: 'Kliens eltávolítása' }).waitFor()
    })
  })

  it('says why the download failed in Hungarian, leaves navigation free and tries again', async () => {
    const error = 'Hibas ellenorzoosszeg a csomagon (varva aa, kapott bb)'
    const native = { settings: accepted, downloadError: [error, error] }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await advance(page, 1)
      await page.getByText('Letöltés... (').waitFor()
      await setPaused(page, false)
      await page.getByText('A letöltés nem sikerült. A letöltött csomag sérült (hibás ellenőrzőösszeg).').waitFor()
      await assertAccessible(page, 'a failed download')
      await screenshot(page, 'home-download-failed')
      // The original stays for the developer.
      assert.ok(page.consoleMessages.some((m) => m.startsWith('error: A letöltés: Hibas ellenorzoosszeg a csomagon')))
      assert.deepEqual(await page.evaluate(() => window.__VALDREN_FAKE__.listeners()), [])
      assert.equal(await reloadBlocked(page), false)
      // Leaving and coming back checks the folder afresh.
      await assertNavigationFree(page)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal((await fakeCalls(page, 'download_client')).length, 3)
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
      assert.equal(await panelText(page), 'Frissítés... (2,0 MB / 4,0 MB)')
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

  it('says before the start that the files go by the list they last passed with when the server is unreachable', async () => {
    const native = { settings: accepted, checksumOffline: true, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await advance(page, 1)
      const said = region(page).locator('small.text-success')
      await said.waitFor()
      assert.equal(await said.innerText(), OFFLINE_START)
      assert.equal((await fakeState(page)).gameStarts.length, 0, 'said before the game starts')
      await setPaused(page, false)
      await page.getByText('Kliens indítása...').waitFor()
      assert.equal(await said.innerText(), OFFLINE_START)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.state.gameStarts.length === 1)
    })
  })

  it('offers "Javítás" with what was found when files changed or are missing but no update exists, then starts the game', async () => {
    const cases = [
      { name: 'changed', files: { ...goodFiles(), 'mta/core.dll': 'bad' }, found: 'Az ellenőrzés 1 sérült fájlt talált.' },
      { name: 'missing', files: { [EXE]: 'ok' }, found: 'Az ellenőrzés 2 hiányzó fájlt talált.' },
      { name: 'both', files: { [EXE]: 'bad' }, found: 'Az ellenőrzés 1 sérült és 2 hiányzó fájlt talált.' }
    ]
    for (const c of cases) {
      const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files: c.files } } }
      await withApp({ native }, async ({ page }) => {
        await page.getByRole('button', { name: 'Játék indítása' }).click()
        const repair = page.getByRole('button', { name: 'Javítás' })
        await repair.waitFor()
        await repair.locator('svg.fa-screwdriver-wrench').waitFor()
        assert.equal(await region(page).locator('small').innerText(), c.found, c.name)
        assert.equal((await fakeState(page)).gameStarts.length, 0, c.name)
        assert.equal((await fakeCalls(page, 'check_client_update')).length, 2, c.name)
        await page.waitForFunction(() => window.__VALDREN_FAKE__.listeners().length === 0)
        if (c.name === 'changed') await screenshot(page, 'home-repair-offered')

        // The repair runs the download's command, says that it is done and goes on to start the game.
        await setPaused(page, true)
        await repair.click()
        assert.equal(await panelText(page), 'Javítás...')
        await assertNavigationBlocked(page)
        await advance(page, 2)
        assert.match(await panelText(page), /^Javítás\.\.\. \(\d+,\d MB \/ 830,0 MB\)$/)
        await setPaused(page, false)
        await page.getByText('Kliens indítása...').waitFor()
        assert.equal(await region(page).locator('small.text-success').innerText(), 'A javítás kész.', c.name)
        assert.deepEqual((await fakeCalls(page, 'download_client'))[0].args.targetDir, 'C:\\Valdren', c.name)
        assert.equal((await fakeCalls(page, 'verify_install_checksums')).length, 2, c.name)
        assert.equal((await fakeState(page)).gameStarts.length, 1, c.name)
        if (c.name === 'changed') await screenshot(page, 'home-repaired-starting')
      })
    }
  })

  it('says that a repair the whole package could not mend stopped, and does not offer it again', async () => {
    const stoppedText =
      'A javítás nem sikerült. A teljes csomag letöltése után is sérült maradt 1 fájl, mert a letöltőszerver csomagja nem egyezik az ellenőrzőlistájával. Ugyanezt a javítást a launcher csak akkor kínálja fel újra, ha a szerveren megváltozik a csomag vagy az ellenőrzőlista; addig szólj a közösség üzemeltetőinek.'
    const files = { ...goodFiles(), 'mta/core.dll': 'bad' }
    const native = {
      settings: accepted,
      folders: { 'C:\\Valdren': { version: '1.0.0', files } },
      downloadError: 'A javitas leallt: a teljes csomag letoltese utan is hibas maradt 1 fajl (mta/core.dll), mert a csomag nem egyezik az ellenorzolistaval.'
    }
    await withApp({ native }, async ({ page }) => {
      // The run itself stops: its way on is the check, not the same repair.
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByRole('button', { name: 'Javítás' }).click()
      await page.getByText(stoppedText).waitFor()
      await screenshot(page, 'home-repair-stopped')
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.repairStopped = ['mta/core.dll']))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.equal((await fakeCalls(page, 'download_client')).length, 1)

      // While nothing has changed on the server, the damaged files lead to the same sentence.
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText(stoppedText).waitFor()
      assert.equal(await page.getByRole('button', { name: 'Javítás' }).count(), 0)
      assert.deepEqual((await fakeState(page)).pageFailures.filter((t) => t === stoppedText).length, 2)

      // Once the package or the list changed, the check says nothing of it and the repair is offered.
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.repairStopped = null))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByRole('button', { name: 'Javítás' }).waitFor()
      assert.equal((await fakeCalls(page, 'download_client')).length, 1)
      await assertNavigationFree(page)
    })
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

  it('says "Frissítés ellenőrzése sikertelen." with the reason when that check fails, and tries again', async () => {
    const files = { ...goodFiles(), 'mta/game_sa.dll': 'bad' }
    const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { error: 'error sending request for url (http://127.0.0.1:9/data/latest.json)' }))
      await page.getByRole('button', { name: 'Játék indítása' }).click()
      await page.getByText('Frissítés ellenőrzése sikertelen. Nem sikerült elérni a letöltőszervert.').waitFor()
      await screenshot(page, 'home-check-failed')
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { version: '1.0.0', size: 1048576 }))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Javítás' }).waitFor()
      await assertNavigationFree(page)
    })
  })

  it('says why the game could not be started, leaves navigation and reload free, and tries again', async () => {
    const cases = [
      {
        name: 'list unreachable',
        native: { checksumError: 'error sending request for url (http://127.0.0.1:9/data/checksum.json)' },
        text: 'Az indítás nem sikerült. Nem sikerült elérni a letöltőszervert.',
        mend: (fake) => (fake.state.checksumError = null)
      },
      {
        name: 'no game program',
        native: { checksumFiles: ['mta/core.dll'], folders: { 'C:\\Valdren': { version: '1.0.0', files: { 'mta/core.dll': 'ok' } } } },
        text: 'Az indítás nem sikerült. A játék programja nem található a telepítési mappában.',
        mend: (fake) => (fake.state.folders['C:\\Valdren'].files['Multi Theft Auto.exe'] = 'ok')
      },
      {
        name: 'command refused',
        native: { fail: { verify_install_checksums: 'Command verify_install_checksums not found' } },
        text: 'Az indítás nem sikerült. Command verify_install_checksums not found',
        mend: (fake) => delete fake.state.fail.verify_install_checksums
      }
    ]
    for (const c of cases) {
      const native = { settings: accepted, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } }, ...c.native }
      await withApp({ native }, async ({ page }) => {
        await page.getByRole('button', { name: 'Játék indítása' }).click()
        await page.getByText(c.text).waitFor()
        if (c.name === 'list unreachable') await screenshot(page, 'home-verification-error')
        await page.waitForFunction(() => window.__VALDREN_FAKE__.listeners().length === 0)
        assert.equal(await reloadBlocked(page), false, c.name)
        await assertNavigationFree(page)
        await page.getByRole('button', { name: 'Játék indítása' }).click()
        await page.getByText(c.text).waitFor()
        await page.evaluate(`(${c.mend})(window.__VALDREN_FAKE__)`)
        await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
        await page.getByText('Kliens indítása...').waitFor()
        assert.equal((await fakeState(page)).gameStarts.length, 1, c.name)
      })
    }
  })
})

describe('client check', () => {
  it('says the download server cannot be reached, with navigation free, and checks again', async () => {
    const native = { settings: accepted, manifest: { error: 'error sending request for url (http://127.0.0.1:9/data/latest.json)' }, folders: { 'C:\\Valdren': { version: '1.0.0', files: goodFiles() } } }
    await withApp({ native }, async ({ page }) => {
      await page.getByText('A frissítések keresése nem sikerült. Nem sikerült elérni a letöltőszervert.').waitFor()
      await screenshot(page, 'home-check-unreachable')
      await page.locator('.nav-link', { hasText: 'Hírek' }).click()
      await page.waitForURL('**/news')
      await page.locator('.nav-link', { hasText: 'Csatlakozás' }).click()
      await page.getByText('A frissítések keresése nem sikerült.', { exact: false }).waitFor()
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { version: '1.0.0', size: 1048576 }))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
    })
  })
})

describe('download controls', () => {
  it('shows the speed and time left, stops at once, and the next click goes on from the kept part', async () => {
    const size = 870318080
    const native = { settings: accepted, manifest: { version: '1.2.0', size }, chunks: 60, stepMs: 120 }
    await withApp({ native }, async ({ page }) => {
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      const rate = region(page).locator('.transfer-rate')
      await rate.waitFor({ timeout: 15000 })
      assert.match(await rate.innerText(), /^(\d+,\d MB|\d+ KB)\/s · még (kb\. \d+ (perc|óra)|kevesebb mint 1 perc)/)
      await screenshot(page, 'home-download-rate')

      await page.getByRole('button', { name: 'Megszakítás' }).click()
      await page.getByText('A letöltés megszakítva. Legközelebb onnan folytatódik, ahol abbamaradt.').waitFor()
      // The kept part is offered to go on from, with how much of it is there.
      await page.getByRole('button', { name: 'Letöltés folytatása' }).waitFor()
      assert.equal(await region(page).locator('.retry-notice').count(), 0, 'a cancel is no failure')
      const { kept } = await fakeState(page)
      assert.ok(kept > 0 && kept < size, `kept ${kept}`)
      const keptMb = (kept / 1048576).toFixed(1).replace('.', ',')
      assert.equal(await region(page).locator('.kept-download').innerText(), `${keptMb} MB / 830,0 MB már letöltve`)
      await assertNavigationFree(page)

      await setPaused(page, true)
      await page.getByRole('button', { name: 'Letöltés folytatása' }).click()
      // The bar goes on from the kept bytes from the first event, never from zero.
      await advance(page, 2)
      const first = await panelText(page)
      const shown = Number(/^Letöltés\.\.\. \((\d+,\d) MB \/ 830,0 MB\)$/.exec(first)?.[1].replace(',', '.'))
      assert.ok(shown > kept / 1048576, `${first} after ${kept} kept`)
      assert.ok((await barPercent(page)) > (kept / size) * 100, 'the bar started over')
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor({ timeout: 30000 })
      assert.equal((await fakeState(page)).resumedFrom, kept)
      assert.equal((await fakeCalls(page, 'cancel_download')).length, 1)
    })
  })

  // The fake's run starts with the page and goes slowly enough to be found running.
  const foundRun = { settings: { ...accepted, install_path: 'C:\\Valdren' }, manifest: { version: '1.2.0', size: 8 * 1048576 }, chunks: 8, stepMs: 500, runningDownload: true }

  it('a page loaded while a download runs shows it and follows it instead of offering a second one', async () => {
    await withApp({ native: foundRun }, async ({ page }) => {
      await page.waitForFunction(() => /^Letöltés\.\.\. \(\d,0 MB \/ 8,0 MB\)$/.test(document.querySelector('.v-col-2.banner-top p')?.textContent ?? ''))
      assert.equal(await region(page).getByRole('button', { name: 'Kliens letöltése' }).count(), 0)
      assert.ok(await page.getByRole('button', { name: 'Megszakítás' }).isVisible())
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor({ timeout: 30000 })
      assert.equal((await fakeCalls(page, 'download_client')).length, 0, 'a second run was started')
    })
  })

  it('a followed download that the player stops ends in the cancel notice', async () => {
    await withApp({ native: { ...foundRun, chunks: 40 } }, async ({ page }) => {
      await page.getByRole('button', { name: 'Megszakítás' }).click()
      await page.getByText('A letöltés megszakítva. Legközelebb onnan folytatódik, ahol abbamaradt.').waitFor()
      await page.getByRole('button', { name: 'Letöltés folytatása' }).waitFor()
      assert.equal((await fakeCalls(page, 'cancel_download')).length, 1)
    })
  })

  it('offers no cancel while unpacking, and says what it does instead of a rate', async () => {
    const native = { settings: accepted, manifest: { version: '1.2.0', size: 870318080 }, chunks: 2, packageEntries: 3 }
    await withApp({ native }, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await page.getByRole('button', { name: 'Megszakítás' }).waitFor()
      await advance(page, 3)
      assert.equal(await panelText(page), 'Kicsomagolás... (33%)')
      assert.equal(await region(page).getByRole('button', { name: 'Megszakítás' }).count(), 0)
      assert.equal(await region(page).locator('.transfer-rate').count(), 0)
      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
    })
  })
})

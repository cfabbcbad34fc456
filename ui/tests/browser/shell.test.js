// The page's frame in a real browser: connection check and failure screen, terms of service,
// launcher self-update, navigation guard, unread-news dot and the blocked keys.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, screenshot, until } from './support/browser.js'
import { openApp } from './support/harness.js'
import { assertAccessible } from './support/axe.js'
import { reply, deadAddress } from './support/fake-api.js'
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

const firstRun = { settings: { flags: {} } }
const readyFolder = { 'C:\\Valdren': { version: '1.0.0', files: { 'Multi Theft Auto.exe': 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' } } }

// A click on a route link that the guard refuses leaves the page where it was.
async function assertNavigationBlocked(page, from = '/') {
  for (const title of ['Hírek', 'Statisztika', 'Beállítások']) {
    await page.locator('.nav-link', { hasText: title }).click()
    await page.waitForTimeout(100)
    assert.equal(new URL(page.url()).pathname, from, `"${title}" navigated`)
  }
}

describe('terms of service', () => {
  it('shows over the Home view on a first run and stays until accepted', async () => {
    await withApp({ native: { ...firstRun, folders: readyFolder } }, async ({ page, api }) => {
      const modal = page.locator('#tosModal')
      await modal.waitFor({ state: 'visible' })
      await page.getByText('Játék indítása').waitFor()
      assert.equal(await modal.locator('.modal-title').textContent(), 'Általános Szerződési Feltételek')
      assert.match(await modal.locator('.form-check-label').innerText(), /^Elolvastam és elfogadom az Általános Szerződési Feltételeket$/)
      await assertAccessible(page, 'the terms')
      await screenshot(page, 'tos-over-home')

      const proceed = modal.getByRole('button', { name: 'Folytatás' })
      assert.equal(await proceed.isDisabled(), true)

      // Neither Escape nor a click beside the dialog closes it.
      await page.keyboard.press('Escape')
      await page.mouse.click(980, 20)
      await page.waitForTimeout(400)
      assert.equal(await modal.isVisible(), true)

      await modal.getByText('Általános Szerződési Feltételeket').click()
      assert.deepEqual(await openedUrls(page, 1), [`${api.url}/aszf.pdf`])
      assert.equal(await modal.locator('.form-check-input').isChecked(), false)

      await modal.locator('.form-check-input').check()
      await proceed.click()
      await modal.waitFor({ state: 'hidden' })
      assert.deepEqual(await fakeCalls(page, 'set_flag'), [{ cmd: 'set_flag', args: { name: 'accepted_tos' } }])
      assert.equal((await fakeState(page)).settings.flags.accepted_tos, true)
    })
  })

  it('shows over the failure screen when the server cannot be reached', async () => {
    await withApp({ apiBase: await deadAddress(), native: firstRun }, async ({ page }) => {
      await page.locator('#tosModal').waitFor({ state: 'visible' })
      await page.getByText('Hibakód: ERR_NETWORK').waitFor()
      await screenshot(page, 'tos-over-failure')
    })
  })

  it('stays open with the box ticked when the flag cannot be saved', async () => {
    await withApp({ native: { ...firstRun, fail: { set_flag: 'Permission denied (os error 13)' } } }, async ({ page }) => {
      const modal = page.locator('#tosModal')
      await modal.waitFor({ state: 'visible' })
      await modal.locator('.form-check-input').check()
      await modal.getByRole('button', { name: 'Folytatás' }).click()
      await until(() => page.consoleMessages.some((m) => m.includes('Permission denied (os error 13)')), { what: 'the logged failure' })
      await page.waitForTimeout(300)
      assert.equal(await modal.isVisible(), true)
      assert.equal(await modal.locator('.form-check-input').isChecked(), true)
    })
  })

  it('is not shown once accepted, nor when the flag cannot be read', async () => {
    for (const native of [{}, { ...firstRun, fail: { has_flag: 'broken' } }]) {
      await withApp({ native }, async ({ page }) => {
        await page.getByText('Kliens letöltése').waitFor()
        await page.waitForTimeout(300)
        assert.equal(await page.locator('#tosModal').isVisible(), false)
      })
    }
  })
})

describe('connection check', () => {
  // The server's own answer that it is closed is said as maintenance; a fault is said as one.
  const DOWN = 'Nem sikerült csatlakozni a Valdren szervereihez.'
  const MAINTENANCE = 'A Valdren szerverei karbantartás miatt nem érhetők el.'
  const cases = [
    ['an object with status 503', reply({ body: { status: 503 } }), MAINTENANCE, 'Hibakód: 503', 'failure-503'],
    ['an object with a text status', reply({ body: { status: 'karbantartas' } }), MAINTENANCE, 'Hibakód: karbantartas', 'failure-maintenance'],
    ['HTTP 500', reply({ status: 500, raw: 'ok' }), DOWN, 'Hibakód: ERR_BAD_RESPONSE', 'failure-bad-response'],
    ['HTTP 404', reply({ status: 404, raw: 'nope' }), DOWN, 'Hibakód: ERR_BAD_REQUEST', null],
    ['a reply that is neither "ok" nor carries a status', reply({ raw: 'maybe' }), DOWN, 'Hibakód: N/A', 'failure-unknown-reply']
  ]
  for (const [name, status, heading, text, shot] of cases) {
    it(`shows the failure screen for ${name}`, async () => {
      await withApp({ api: { '/status': status } }, async ({ page }) => {
        await page.getByText(heading).waitFor()
        assert.equal(await page.locator('.page-wrapper h2:not(.modal-title)').innerText(), heading)
        assert.match(await page.locator('.page-wrapper p.text-secondary').innerText(), new RegExp(`^Próbáld újra később.\\n${text}$`))
        await page.getByRole('button', { name: 'Újrapróbálkozás' }).waitFor()
        await assertAccessible(page, `the failure screen for ${name}`)
        if (shot) await screenshot(page, shot)
        await assertNavigationBlocked(page)
      })
    })
  }

  it('shows ERR_NETWORK when nothing answers', async () => {
    await withApp({ apiBase: await deadAddress() }, async ({ page }) => {
      await page.getByText('Hibakód: ERR_NETWORK').waitFor()
      await screenshot(page, 'failure-network')
    })
  })

  it('retries: loading screen, then the Home view', async () => {
    await withApp({ api: { '/status': reply({ status: 500, raw: 'down' }), '/lastnews': 3 } }, async ({ page, api }) => {
      await page.getByText('Hibakód: ERR_BAD_RESPONSE').waitFor()
      await api.waitFor('/lastnews', 1)
      api.set('/status', reply({ raw: 'ok', hold: true }))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.locator('.progress:has(.progress-bar-indeterminate)').waitFor()
      await screenshot(page, 'loading')
      api.release('/status')
      await page.getByText('Kliens letöltése').waitFor()
      assert.equal(api.count('/status'), 2)
      // One news check when the first check ended, two for the retry.
      await api.waitFor('/lastnews', 3)
    })
  })

  it('opens the view of the initial route once the checks let it through', async () => {
    await withApp({ path: '/settings', api: { '/status': reply({ raw: 'ok', hold: true }) } }, async ({ page, api }) => {
      await page.locator('.progress:has(.progress-bar-indeterminate)').waitFor()
      await page.locator('.nav-item.active', { hasText: 'Beállítások' }).waitFor()
      assert.equal(new URL(page.url()).pathname, '/settings')
      api.release('/status')
      await page.waitForFunction(() => !document.querySelector('.progress-bar-indeterminate'))
      assert.equal(new URL(page.url()).pathname, '/settings')
      await page.locator('.nav-link', { hasText: 'Csatlakozás' }).click()
      await page.getByText('Kliens letöltése').waitFor()
    })
  })
})

describe('sidebar', () => {
  it('marks the current route and lets the player move between views', async () => {
    await withApp({}, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      const active = () => page.locator('.navbar-nav .nav-item.active').innerText()
      assert.equal(await active(), 'Csatlakozás')
      await page.locator('.nav-link', { hasText: 'Statisztika' }).click()
      await page.waitForURL('**/chart')
      assert.equal(await active(), 'Statisztika')
      const color = await page.locator('.nav-item.active .nav-link-title').evaluate((e) => getComputedStyle(e).color)
      assert.equal(color, 'rgb(90, 142, 224)')
      await page.locator('.nav-link', { hasText: 'Jogi dokumentumok' }).click()
      assert.equal(new URL(page.url()).pathname, '/chart')
    })
  })

  const newsCases = [
    ['a newer item than the one seen', 5, 2, true],
    ['the item already seen', 5, 5, false],
    ['an older item', 1, 5, false]
  ]
  for (const [name, latest, seen, dot] of newsCases) {
    it(`shows the unread dot for ${name}: ${dot}`, async () => {
      await withApp({ api: { '/lastnews': latest }, native: { settings: { flags: { accepted_tos: true }, last_seen_news_id: seen } } }, async ({ page, api }) => {
        await api.waitFor('/lastnews')
        await page.getByText('Kliens letöltése').waitFor()
        await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.some((c) => c.cmd === 'has_unread_news'))
        // The dot comes with the answer; without one, nothing comes, so that case is given a moment.
        if (dot) await page.locator('.news-icon .news-badge').waitFor()
        else await page.waitForTimeout(200)
        assert.equal(await page.locator('.news-icon .news-badge').count(), dot ? 1 : 0)
        if (dot) {
          const box = await page.locator('.news-badge').evaluate((e) => {
            const s = getComputedStyle(e)
            return [s.width, s.height, s.backgroundColor, s.position]
          })
          assert.deepEqual(box, ['7px', '7px', 'rgb(255, 59, 59)', 'absolute'])
          await screenshot(page, 'sidebar-news-dot')
        }
        assert.deepEqual(
          (await fakeCalls(page, 'has_unread_news')).map((c) => c.args),
          [{ latestNewsId: latest }]
        )
      })
    })
  }

  // The window's smallest size and its default. The sidebar's links are found and clicked by where
  // they are on the screen, as a player would, not scrolled into view first.
  for (const [width, height] of [
    [900, 600],
    [1000, 650]
  ]) {
    it(`keeps every view reachable from the sidebar and the main button in sight at ${width} x ${height}`, async () => {
      const native = { settings: { flags: { accepted_tos: true }, install_path: 'C:\\Valdren' }, folders: readyFolder }
      const app = await openApp(browser, { native, goto: false })
      const { page } = app
      try {
        await page.setViewportSize({ width, height })
        await page.goto(app.url + '/')
        const layout = () =>
          page.evaluate(() => {
            const inside = (r) => r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight
            const links = [...document.querySelectorAll('aside .navbar-nav .nav-link')].map((link) => {
              const r = link.getBoundingClientRect()
              const x = r.left + r.width / 2
              const y = r.top + r.height / 2
              return { title: link.textContent.trim(), x, y, shown: inside(r), reachable: link.contains(document.elementFromPoint(x, y)) }
            })
            const column = document.querySelector('.page-wrapper')
            const root = document.documentElement
            const main = document.querySelector('.v-grid .btn-lg')
            return {
              links,
              sideways: Math.max(root.scrollWidth - root.clientWidth, column.scrollWidth - column.clientWidth),
              scrolled: column.scrollTop + root.scrollTop,
              main: main ? { text: main.textContent.trim(), shown: inside(main.getBoundingClientRect()) } : null
            }
          })
        const titles = ['Csatlakozás', 'Hírek', 'Statisztika', 'Jogi dokumentumok', 'Beállítások']
        await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
        for (const [title, path] of [
          ['Hírek', '/news'],
          ['Statisztika', '/chart'],
          ['Beállítások', '/settings'],
          ['Csatlakozás', '/']
        ]) {
          const before = await layout()
          assert.deepEqual(before.links.map((l) => l.title), titles)
          for (const link of before.links) assert.ok(link.shown && link.reachable, `${link.title} at ${width} x ${height}: ${JSON.stringify(link)}`)
          assert.ok(before.sideways <= 0, `sideways by ${before.sideways}`)
          const link = before.links.find((l) => l.title === title)
          await page.mouse.click(link.x, link.y)
          await page.waitForURL((url) => url.pathname === path)
        }
        await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
        const home = await layout()
        assert.deepEqual(home.main, { text: 'Játék indítása', shown: true })
        assert.equal(home.scrolled, 0)
        await screenshot(page, `sidebar-home-${width}x${height}`)
      } finally {
        await app.close()
      }
    })
  }

  // A view taller than the window scrolls inside the content column, never the document: a document
  // scrollbar would narrow the width that the 992 px breakpoint sees in WebKitGTK.
  it('stays expanded on a view taller than the window, with classic scrollbars, and takes clicks scrolled down', async () => {
    const tall = Array.from({ length: 5 }, (_, i) => ({
      id: 5 - i,
      title: `Hír ${5 - i}`,
      date: '2024-05-01T12:00:00',
      imgUrl: '/banner/1.webp',
      badgeColor: 'blue',
      badgeTitle: 'Hír',
      text: `<p>${'Hosszú szöveg. '.repeat(120)}</p>`
    }))
    const classic = await launchBrowser({ scrollbars: true })
    const app = await openApp(classic, { path: '/news', api: { '/news/1': { data: tall, allCount: 5, perPage: 5, currPage: 1 } } })
    const { page } = app
    try {
      await page.locator('.news-card').first().waitFor()
      await page.mouse.move(600, 400)
      await page.mouse.wheel(0, 2000)
      await page.waitForFunction(() => document.querySelector('.page-wrapper').scrollTop > 0)
      const layout = await page.evaluate(() => {
        const root = document.documentElement
        const column = document.querySelector('.page-wrapper')
        return {
          wide: matchMedia('(min-width: 992px)').matches,
          menu: getComputedStyle(document.querySelector('aside .navbar-collapse')).display,
          documentScrolls: root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth,
          columnScrolls: column.scrollHeight > column.clientHeight,
          columnScrollbar: column.offsetWidth - column.clientWidth,
          sideways: column.scrollWidth > column.clientWidth
        }
      })
      // The page's own 12 px scrollbar, not the engine's.
      assert.deepEqual(layout, { wide: true, menu: 'flex', documentScrolls: false, columnScrolls: true, columnScrollbar: 12, sideways: false })
      await screenshot(page, 'news-scrolled-classic-scrollbars')
      // The thumb is one even bar: every pixel row of its middle looks the same, with no notch where
      // the track's two pieces meet under it.
      const strip = await page.screenshot({ clip: { x: 1000 - 12, y: 0, width: 12, height: 650 } })
      const rows = await page.evaluate(async (png) => {
        const img = new Image()
        img.src = `data:image/png;base64,${png}`
        await img.decode()
        const canvas = Object.assign(document.createElement('canvas'), { width: img.width, height: img.height })
        const g = canvas.getContext('2d')
        g.drawImage(img, 0, 0)
        const { data } = g.getImageData(0, 0, img.width, img.height)
        return Array.from({ length: img.height }, (_, y) => Array.from(data.slice(y * img.width * 4, (y + 1) * img.width * 4)).join(','))
      }, strip.toString('base64'))
      const centre = (row) => Number(row.split(',')[6 * 4])
      const thumb = rows.map((row, y) => (centre(row) > 60 ? y : -1)).filter((y) => y >= 0)
      assert.ok(thumb.length > 40, `a thumb of ${thumb.length} px`)
      const middle = rows.slice(thumb[0] + 8, thumb[thumb.length - 1] - 8)
      const odd = middle.map((row, i) => (row === middle[0] ? -1 : thumb[0] + 8 + i)).filter((y) => y >= 0)
      assert.deepEqual(odd, [], `the thumb's rows ${odd.join(', ')} differ from the rest`)
      await page.locator('.nav-link', { hasText: 'Statisztika' }).click()
      await page.waitForURL('**/chart')
    } finally {
      await app.close()
      await classic.close()
    }
  })

  it('lets the scrolling keys reach the content column right after a click in the sidebar', async () => {
    const tall = Array.from({ length: 5 }, (_, i) => ({
      id: 5 - i,
      title: `Hír ${5 - i}`,
      date: '2024-05-01T12:00:00',
      imgUrl: '/banner/1.webp',
      badgeColor: 'blue',
      badgeTitle: 'Hír',
      text: `<p>${'Hosszú szöveg. '.repeat(120)}</p>`
    }))
    await withApp({ api: { '/news/1': { data: tall, allCount: 5, perPage: 5, currPage: 1 } } }, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      await page.locator('.nav-link', { hasText: 'Hírek' }).click()
      await page.locator('.news-card').first().waitFor()
      await page.keyboard.press('PageDown')
      await page.waitForFunction(() => document.querySelector('.page-wrapper').scrollTop > 0)
      const outline = await page.locator('.page-wrapper').evaluate((e) => getComputedStyle(e).outlineStyle)
      assert.equal(outline, 'none')
    })
  })

  it('shows no dot and asks nothing when "/lastnews" fails', async () => {
    await withApp({ api: { '/lastnews': reply({ status: 500, raw: 'x' }) } }, async ({ page, api }) => {
      await api.waitFor('/lastnews')
      await page.waitForTimeout(200)
      assert.equal(await page.locator('.news-badge').count(), 0)
      assert.equal((await fakeCalls(page, 'has_unread_news')).length, 0)
    })
  })
})

describe('launcher self-update', () => {
  const update = { version: '1.1.0', chunks: 4, size: 4 * 1048576 }

  it('offers the update, downloads it with a moving bar and restarts', async () => {
    await withApp({ native: { launcherUpdate: update } }, async ({ page, api }) => {
      await page.getByText('Új verzió érhető el.').waitFor()
      assert.equal(await page.getByText('A folytatáshoz frissítened kell a launchert.').isVisible(), true)
      await screenshot(page, 'launcher-update-offered')
      await assertNavigationBlocked(page)
      await page.locator('.nav-link', { hasText: 'Jogi dokumentumok' }).click()
      assert.deepEqual(await openedUrls(page, 1), [`${api.url}/`])

      await setPaused(page, true)
      await page.getByRole('button', { name: 'Frissítés letöltése' }).click()
      const bar = page.locator('.progress-bar')
      await page.locator('.progress').waitFor()
      const percents = []
      for (let i = 0; i < 3; i++) {
        await advance(page, 1)
        percents.push(Number(await bar.getAttribute('aria-valuenow')))
      }
      assert.deepEqual(percents, [25, 50, 75])
      assert.equal(await bar.evaluate((e) => e.style.width), '75%')
      await screenshot(page, 'launcher-update-downloading')
      await setPaused(page, false)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.state.restarted)
      assert.equal(await bar.getAttribute('aria-valuenow'), '100')
      assert.deepEqual((await fakeState(page)).installedUpdates, ['1.1.0'])
      assert.ok(page.consoleMessages.includes('log: found update v1.1.0'))
      assert.ok(page.consoleMessages.includes('log: update installed'))
      assert.equal(await page.getByText('Kliens letöltése').count(), 0)
    })
  })

  it('shows the new version and its release notes as plain text', async () => {
    const notes = 'Javítások:\n- gyorsabb indulás\n<img src=x onerror="window.__ran=1"><b>nem félkövér</b>'
    await withApp({ native: { launcherUpdate: { ...update, notes } } }, async ({ page }) => {
      await page.getByText('Új verzió érhető el.').waitFor()
      assert.equal(await page.locator('.update-version').innerText(), 'Új verzió: v1.1.0 (jelenlegi: v1.0.0)')
      const shown = page.locator('.update-notes')
      assert.equal(await shown.innerText(), notes)
      assert.equal(await shown.locator('img, b').count(), 0)
      assert.equal(await page.evaluate(() => window.__ran), undefined)
      await screenshot(page, 'launcher-update-notes')
    })
  })

  it('keeps the bar at 0 % without a size until the download finishes', async () => {
    await withApp({ native: { launcherUpdate: { ...update, contentLength: null } } }, async ({ page }) => {
      await page.getByText('Új verzió érhető el.').waitFor()
      await setPaused(page, true)
      await page.getByRole('button', { name: 'Frissítés letöltése' }).click()
      const bar = page.locator('.progress-bar')
      for (let i = 0; i < 4; i++) {
        await advance(page, 1)
        assert.equal(await bar.getAttribute('aria-valuenow'), '0')
      }
      await setPaused(page, false)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.state.restarted)
      assert.equal(await bar.getAttribute('aria-valuenow'), '100')
    })
  })

  for (const [name, downloadError, text] of [
    [
      'the download fails',
      'Download request failed with status: 404 Not Found',
      'A frissítés nem sikerült. A frissítés szervere hibát jelzett (HTTP 404).'
    ],
    [
      'the signature does not hold',
      "the update's signature does not match the downloaded file",
      'A frissítés nem sikerült. A letöltött frissítés aláírása nem érvényes, ezért a launcher nem telepítette. Ha újra így történik, szólj a közösség üzemeltetőinek.'
    ],
    ['the file is no installer', 'invalid updater binary format', 'A frissítés nem sikerült. A letöltött fájl nem a launcher telepítője, ezért a launcher nem indította el.'],
    ['the connection breaks', 'error decoding response body', 'A frissítés nem sikerült. A kapcsolat megszakadt, vagy a szerver hibás választ adott.']
  ]) {
    it(`says why when ${name}, and its retry installs the update`, async () => {
      await withApp({ native: { launcherUpdate: { ...update, downloadError: [downloadError] } } }, async ({ page }) => {
        await page.getByRole('button', { name: 'Frissítés letöltése' }).click()
        await page.getByText(text, { exact: true }).waitFor({ timeout: 5000 })
        assert.ok(page.consoleMessages.some((m) => m.startsWith('error: update failed:') && m.includes(downloadError)))
        assert.equal((await fakeState(page)).restarted, false)
        assert.equal(await page.getByRole('button', { name: 'Frissítés letöltése' }).count(), 0, 'the same button again, without a word')
        await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
        await page.waitForFunction(() => window.__VALDREN_FAKE__.state.restarted)
        assert.deepEqual((await fakeState(page)).installedUpdates, ['1.1.0'])
        assert.equal(await page.getByText(text).count(), 0)
      })
    })
  }

  it('keeps the installed update, without offering it again, when the restart fails', async () => {
    await withApp({ native: { launcherUpdate: update, fail: { 'plugin:process|restart': 'restart refused' } } }, async ({ page }) => {
      await page.getByRole('button', { name: 'Frissítés letöltése' }).click()
      await until(() => page.consoleMessages.some((m) => m === 'error: restart failed: restart refused'), { what: 'the logged restart failure' })
      assert.deepEqual((await fakeState(page)).installedUpdates, ['1.1.0'])
      assert.ok(page.consoleMessages.includes('log: update installed'))
      assert.ok(!page.consoleMessages.some((m) => m.startsWith('error: update failed:')), page.consoleMessages.join('\n'))
      assert.equal(await page.locator('.progress-bar').getAttribute('aria-valuenow'), '100')
      assert.equal(await page.getByRole('button', { name: 'Frissítés letöltése' }).count(), 0)
    })
  })

  it('opens the views when the check fails', async () => {
    await withApp({ native: { launcherUpdate: { ...update, checkError: 'Could not fetch a valid release JSON from the remote' } } }, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      assert.ok(page.consoleMessages.some((m) => m.includes('updater check failed (non-blocking):')))
    })
  })
})

describe('launcher self-update on Linux', () => {
  const deb = 'https://cdn.valdren.hu/launcher/valdren-launcher_1.1.0_amd64.deb'
  const linux = { version: '1.1.0', notes: 'Javítások', installerKind: 'deb', downloadUrl: deb }

  it('tells how to update the package, opens its address and lets the player go on', async () => {
    await withApp({ native: { launcherUpdate: linux } }, async ({ page }) => {
      await page.getByText('Új verzió érhető el.').waitFor()
      assert.equal(await page.getByText('Linuxon a launcher nem frissíti magát: a csomagkezelővel vagy az új csomaggal frissítheted.').isVisible(), true)
      assert.equal(await page.locator('.update-version').innerText(), 'Új verzió: v1.1.0 (jelenlegi: v1.0.0)')
      assert.equal(await page.locator('.update-notes').innerText(), 'Javítások')
      assert.equal(await page.getByText('Töltsd le az új csomagot, majd telepítsd:').isVisible(), true)
      assert.equal(await page.locator('.update-command').inputValue(), 'sudo apt install ./valdren-launcher_1.1.0_amd64.deb')
      assert.equal(await page.getByRole('button', { name: 'Frissítés letöltése' }).count(), 0)
      assert.equal(await page.getByText('A folytatáshoz frissítened kell a launchert.').count(), 0)
      await screenshot(page, 'launcher-update-linux')
      // Until the player goes on, the views stay out of reach as with any update.
      await assertNavigationBlocked(page)

      await page.getByRole('button', { name: 'Letöltés a böngészőben' }).click()
      assert.deepEqual(await openedUrls(page, 1), [deb])
      await page.getByRole('button', { name: 'Később' }).click()
      await page.getByText('Kliens letöltése').waitFor()
      await page.locator('.nav-link', { hasText: 'Statisztika' }).click()
      await page.waitForURL(/\/chart$/)
      assert.equal((await fakeCalls(page, 'plugin:updater|download_and_install')).length, 0)
      const state = await fakeState(page)
      assert.deepEqual(state.installedUpdates, [])
      assert.equal(state.restarted, false)
    })
  })

  it('points a launcher of unknown origin to the way it was installed', async () => {
    await withApp({ native: { launcherUpdate: { ...linux, installerKind: 'unknown' } } }, async ({ page }) => {
      await page.getByText('Új verzió érhető el.').waitFor()
      assert.equal(await page.getByText('Frissítsd úgy, ahogy a launchert telepítetted (például a rendszered csomagkezelőjével).').isVisible(), true)
      assert.equal(await page.locator('.update-command').count(), 0)
      assert.equal(await page.getByRole('button', { name: 'Letöltés a böngészőben' }).isVisible(), true)
      await page.getByRole('button', { name: 'Később' }).click()
      await page.getByText('Kliens letöltése').waitFor()
    })
  })
})

describe('page-wide rules', () => {
  it('blocks F7 and the context menu always, and the reload keys only while a download runs', async () => {
    await withApp({}, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      const prevented = () =>
        page.evaluate(() => {
          const fire = (type, init) => {
            const e = type === 'contextmenu' ? new MouseEvent(type, init) : new KeyboardEvent(type, init)
            document.body.dispatchEvent(e)
            return e.defaultPrevented
          }
          const base = { bubbles: true, cancelable: true }
          return {
            f5: fire('keydown', { ...base, key: 'F5' }),
            ctrlR: fire('keydown', { ...base, key: 'r', code: 'KeyR', ctrlKey: true }),
            ctrlShiftR: fire('keydown', { ...base, key: 'R', code: 'KeyR', ctrlKey: true, shiftKey: true }),
            ctrlRCapsLock: fire('keydown', { ...base, key: 'R', code: 'KeyR', ctrlKey: true }),
            f7: fire('keydown', { ...base, key: 'F7' }),
            plainR: fire('keydown', { ...base, key: 'r', code: 'KeyR' }),
            shiftR: fire('keydown', { ...base, key: 'R', code: 'KeyR', shiftKey: true }),
            menu: fire('contextmenu', base)
          }
        })
      const idle = { f5: false, ctrlR: false, ctrlShiftR: false, ctrlRCapsLock: false, f7: true, plainR: false, shiftR: false, menu: true }
      assert.deepEqual(await prevented(), idle)

      await setPaused(page, true)
      await page.getByRole('button', { name: 'Kliens letöltése' }).click()
      await page.getByText('Letöltés...').waitFor()
      await page.evaluate(() => (window.__stillHere = true))
      for (const key of ['F5', 'Control+r', 'Control+Shift+R', 'F7']) {
        await page.keyboard.press(key)
        await page.waitForTimeout(150)
      }
      assert.equal(await page.evaluate(() => window.__stillHere), true)
      assert.deepEqual(await prevented(), { ...idle, f5: true, ctrlR: true, ctrlShiftR: true, ctrlRCapsLock: true })

      await setPaused(page, false)
      await page.getByRole('button', { name: 'Játék indítása' }).waitFor()
      assert.deepEqual(await prevented(), idle)
    })
  })

  it('loads the frame and Home first, and the code of a view only when its route opens', async () => {
    await withApp({ goto: false }, async ({ page, url }) => {
      const scripts = []
      page.on('request', (r) => {
        const { pathname } = new URL(r.url())
        if (pathname.endsWith('.js')) scripts.push(pathname.replace(/^\/assets\//, '').replace(/-[\w-]{8}\.js$/, ''))
      })
      await page.goto(url + '/')
      await page.getByText('Kliens letöltése').waitFor()
      assert.deepEqual([...scripts].sort(), ['index', 'rolldown-runtime', 'start'])

      await page.locator('.nav-link', { hasText: 'Statisztika' }).click()
      await page.waitForSelector('.apexcharts-canvas')
      await page.locator('.nav-link', { hasText: 'Hírek' }).click()
      await page.locator('h2', { hasText: 'Hírek' }).waitFor()
      await page.locator('.nav-link', { hasText: 'Beállítások' }).click()
      await page.waitForSelector('.install-path')
      assert.deepEqual(scripts.slice(3).sort(), ['ChartView', 'NewsView', 'SettingsView', 'apexcharts', 'moment'])
    })
  })

  it('draws every Hungarian letter from its own font, in each weight the kit uses', async () => {
    await withApp({}, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      // A letter the page's font lacks is drawn by the fallback, whose width differs between a
      // monospace and a serif fallback; a letter the font has is as wide in both.
      const fallbacks = await page.evaluate(async () => {
        const letters = [...'aáeéiíoóöőuúüűAÁEÉIÍOÓÖŐUÚÜŰ„”–…']
        const ctx = document.createElement('canvas').getContext('2d')
        const out = []
        for (const weight of [400, 500, 600, 700]) {
          await document.fonts.load(`${weight} 40px "Roboto Condensed"`, letters.join(''))
          for (const ch of letters) {
            ctx.font = `${weight} 40px "Roboto Condensed", monospace`
            const mono = ctx.measureText(ch).width
            ctx.font = `${weight} 40px "Roboto Condensed", serif`
            if (mono !== ctx.measureText(ch).width) out.push(`${weight} ${ch}`)
          }
        }
        return out
      })
      assert.deepEqual(fallbacks, [])
    })
  })

  it('is dark, in Roboto Condensed, and lets no text be selected', async () => {
    await withApp({}, async ({ page }) => {
      await page.getByText('Kliens letöltése').waitFor()
      const look = await page.evaluate(async () => {
        await document.fonts.ready
        const body = getComputedStyle(document.body)
        return {
          theme: document.body.getAttribute('data-bs-theme'),
          bg: body.backgroundColor,
          color: body.color,
          font: getComputedStyle(document.querySelector('.btn')).fontFamily,
          select: body.userSelect,
          fontLoaded: document.fonts.check('16px "Roboto Condensed"', 'Valdren'),
          hungarianFaces: (await document.fonts.load('16px "Roboto Condensed"', 'őű')).length,
          lang: document.documentElement.lang,
          title: document.title,
          // The build draws every icon as an SVG inside its i element, the icon's classes moved onto it.
          icons: document.querySelectorAll('i > svg.svg-inline--fa').length,
          bareIcons: document.querySelectorAll('i.fa-solid, i.fa-brands').length
        }
      })
      assert.deepEqual(look, {
        theme: 'dark',
        bg: 'rgb(25, 25, 30)',
        color: 'rgb(252, 253, 254)',
        font: '"Roboto Condensed", sans-serif',
        select: 'none',
        fontLoaded: true,
        hungarianFaces: 1,
        lang: 'hu',
        title: 'Valdren Launcher',
        icons: look.icons,
        bareIcons: 0
      })
      assert.ok(look.icons >= 8)
    })
  })
})

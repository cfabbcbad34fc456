// The build leaves out the kit's rules that no template uses (build/purgeKit.js). A rule cut by
// mistake shows as a changed pixel, so every view, dialog, progress state and hover is shot in
// ui/dist and in a build that keeps every rule, against the same API and native side, and the two
// pictures must be the same. On a difference both are kept in test-results/ ("kit-*.png").
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { keepPicture, launchBrowser, settledScreenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { reply } from './support/fake-api.js'
import { advance, setPaused } from './support/fake-native.js'

const uiDir = fileURLToPath(new URL('../../', import.meta.url))
const EXE = 'Multi Theft Auto.exe'
const accepted = { flags: { accepted_tos: true } }
const installedAt = (version) => ({ 'C:\\Valdren': { version, files: { [EXE]: 'ok', 'mta/core.dll': 'ok', 'mta/game_sa.dll': 'ok' } } })
const installed = { settings: { ...accepted, install_path: 'C:\\Valdren' }, folders: installedAt('1.0.0') }

const picture = (w, h, fill) =>
  'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="${fill}"/></svg>`)
const EMOJI = picture(64, 64, '#fc0')
const COLOURS = ['blue', 'green', 'red', 'yellow', 'purple', 'orange', 'azure', 'teal']
const newsItem = (id) => ({
  id,
  title: `Hír ${id}`,
  date: `2024-05-${String(id).padStart(2, '0')}T12:00:00`,
  imgUrl: picture(700, 300, '#2b3f63'),
  badgeColor: COLOURS[id % COLOURS.length],
  badgeTitle: `Címke ${id}`,
  text:
    `<p>A(z) <b>${id}.</b> hír <i>szövege</i> <img class="smilie smilie--emoji" src="${EMOJI}" alt=":)">, ` +
    `<a href="https://forum.example/${id}">hivatkozással</a>.</p><ul><li>egy</li><li>kettő</li></ul>` +
    '<p>Árvíztűrő tükörfúrógép. '.repeat(12) + '</p>'
})
const newsPage = (ids) => ({ data: ids.map(newsItem), allCount: 40, perPage: ids.length, currPage: 2 })
const series = (from, n, step) =>
  Array.from({ length: n }, (_, i) => ({ date: new Date(Date.UTC(2024, 4, 7, from) + i * step * 3600e3).toISOString().slice(0, 19), players: 5 + ((i * 7) % 13) }))
const chartDay = { server: series(0, 24, 1), connect: series(0, 24, 1).map((s) => ({ ...s, players: Math.floor(s.players / 3) })) }

const button = (page, name) => page.getByRole('button', { name })
const shown = (page, selector) => page.locator(selector).first().waitFor({ state: 'visible' })

// Each scene: how to open the app, and what to do before the picture (wait for the state, hover).
const SCENES = [
  { name: 'home, first install, unread news', app: { api: { '/lastnews': 3 } }, act: (p) => button(p, 'Kliens letöltése').waitFor() },
  { name: 'home, a link button hovered', act: (p) => button(p, 'Discord').hover() },
  { name: 'home, a menu item hovered', act: (p) => p.locator('.nav-link', { hasText: 'Statisztika' }).hover() },
  { name: 'home, a running event', app: { api: { '/event': { title: 'Nyári fesztivál', dateText: '2026.07.01 - 07.14' } } }, act: (p) => p.getByText('Nyári fesztivál').waitFor() },
  { name: 'home, ready to start', app: { native: installed }, act: (p) => button(p, 'Játék indítása').waitFor() },
  {
    name: 'home, an update downloading',
    app: { native: { ...installed, manifest: { version: '1.1.0', size: 4 * 1048576 }, chunks: 2 } },
    async act(p) {
      await button(p, 'Játék frissítése').waitFor()
      await setPaused(p, true)
      await button(p, 'Játék frissítése').click()
      await advance(p, 1)
      await p.getByText('Frissítés... (2,0 MB / 4,0 MB)').waitFor()
    }
  },
  { name: 'loading', app: { api: { '/status': reply({ raw: 'ok', hold: true }) } }, act: (p) => shown(p, '.container-slim .progress') },
  { name: 'no connection', app: { api: { '/status': reply({ status: 500, raw: 'down' }) } }, act: (p) => button(p, 'Újrapróbálkozás').waitFor() },
  { name: 'terms', app: { native: { settings: { flags: {} }, folders: installedAt('1.0.0') } }, act: (p) => shown(p, '#tosModal') },
  {
    name: 'terms, ticked',
    app: { native: { settings: { flags: {} }, folders: installedAt('1.0.0') } },
    async act(p) {
      await shown(p, '#tosModal')
      await p.locator('#tosModal .form-check-input').check()
    }
  },
  { name: 'launcher update offered', app: { native: { launcherUpdate: { version: '1.1.0', chunks: 4, size: 4 * 1048576 } } }, act: (p) => p.getByText('Új verzió érhető el.').waitFor() },
  {
    name: 'launcher update downloading',
    app: { native: { launcherUpdate: { version: '1.1.0', chunks: 4, size: 4 * 1048576 } } },
    async act(p) {
      await button(p, 'Frissítés letöltése').waitFor()
      await setPaused(p, true)
      await button(p, 'Frissítés letöltése').click()
      await advance(p, 2)
      await shown(p, '.progress-bar')
    }
  },
  { name: 'news, none', app: { path: '/news' }, act: (p) => p.locator('h2', { hasText: 'Hírek' }).waitFor() },
  {
    name: 'news, a page of them',
    app: { path: '/news', api: { '/news/1': newsPage([8, 7, 6, 5, 4]) } },
    async act(p) {
      // The content scrolls inside the frame: a window tall enough shows every card and the pages.
      await p.setViewportSize({ width: 1000, height: 4200 })
      await shown(p, '.pagination')
    }
  },
  {
    name: 'news, one opened',
    app: { path: '/news', api: { '/news/1': newsPage([3, 2]) } },
    async act(p) {
      await p.locator('.news-card').nth(1).getByRole('button', { name: 'Több' }).click()
      await shown(p, '#newsModal')
    }
  },
  { name: 'statistics, no data', app: { path: '/chart' }, act: (p) => shown(p, '.apexcharts-canvas') },
  { name: 'statistics, a day', app: { path: '/chart', api: { '/chart/day': chartDay } }, act: (p) => shown(p, '.apexcharts-series path') },
  {
    name: 'statistics, the tooltip',
    app: { path: '/chart', api: { '/chart/day': chartDay } },
    async act(p) {
      await shown(p, '.apexcharts-series path')
      const box = await p.locator('.apexcharts-grid').boundingBox()
      await p.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2)
      await shown(p, '.apexcharts-tooltip .chart-tooltip')
    }
  },
  { name: 'settings, no client', app: { path: '/settings' }, act: (p) => p.getByText('(még nincs telepítve)').waitFor() },
  { name: 'settings, a client', app: { path: '/settings', native: installed }, act: (p) => shown(p, '.btn-outline-danger') },
  {
    name: 'settings, the uninstall dialog',
    app: { path: '/settings', native: installed },
    async act(p) {
      await p.locator('.btn-outline-danger', { hasText: 'Kliens eltávolítása' }).click()
      await shown(p, '.modal.show .modal-footer')
    }
  }
]

// The same random numbers in both builds (the Home view's banner picks one of six pictures).
function steadyRandom() {
  let seed = 7
  Math.random = () => (seed = (seed * 16807) % 2147483647) / 2147483647
}

async function shoot(browser, scene, dist) {
  const app = await openApp(browser, { ...scene.app, goto: false, dist })
  try {
    await app.page.addInitScript(steadyRandom)
    await app.page.goto(app.url + (scene.app?.path ?? '/'))
    await scene.act(app.page)
    return await settledScreenshot(app.page, { fullPage: true })
  } finally {
    await app.close()
  }
}

describe('the page without the unused kit rules', () => {
  let browser
  let fullDist
  before(async () => {
    fullDist = fs.mkdtempSync(path.join(os.tmpdir(), 'valdren-full-kit-'))
    const build = spawnSync('npx', ['vite', 'build', '--outDir', fullDist, '--emptyOutDir', '--logLevel', 'warn'], {
      cwd: uiDir,
      env: { ...process.env, VALDREN_FULL_KIT: '1' },
      encoding: 'utf8'
    })
    assert.equal(build.status, 0, build.stderr)
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    if (fullDist) fs.rmSync(fullDist, { recursive: true, force: true })
  })

  it('is a smaller stylesheet than the whole kit', () => {
    const size = (dir) => fs.readdirSync(path.join(dir, 'assets')).filter((f) => f.endsWith('.css')).reduce((n, f) => n + fs.statSync(path.join(dir, 'assets', f)).size, 0)
    assert.ok(size(path.join(uiDir, 'dist')) < size(fullDist), 'ui/dist was built with every kit rule')
  })

  for (const scene of SCENES) {
    it(`looks the same: ${scene.name}`, async () => {
      const whole = await shoot(browser, scene, fullDist)
      const cut = await shoot(browser, scene, undefined)
      if (!cut.equals(whole)) {
        const base = `kit-${scene.name.replace(/[^a-z0-9]+/gi, '-')}`
        keepPicture(`${base}-whole`, whole)
        keepPicture(`${base}-cut`, cut)
        assert.fail(`"${scene.name}" differs; see test-results/${base}-whole.png and -cut.png`)
      }
    })
  }
})

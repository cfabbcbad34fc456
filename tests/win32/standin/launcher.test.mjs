// The Windows launcher end to end: valdren-launcher.exe under Wine on the WebView2 stand-in, the page
// in a real Chromium, against the Linux devserver. A first start (terms, install folder, download,
// verification, game start and the launcher's own exit), then every view with the player's clicks, and
// a window close. Screenshots land in the build folder as windows-<scene>.png.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { env, log, screenshot, startLauncher, suiteWorld, until, wine, windowsPath } from './harness.mjs'

const driverSource = fs.readFileSync(new URL('../../e2e/driver.js', import.meta.url), 'utf8')

const world = suiteWorld('e2e')
// On the prefix's C: drive: Wine shows every folder under /tmp (Z:\tmp) as one anyone may delete entries
// of, sticky bit or not, and the game's start rightly refuses such a folder.
const games = () => path.join(world.prefix, 'drive_c', 'games')

// The launcher must never misuse the runtime; the stand-in reports each misuse as a fault.
function expectNoFaults(launcher) {
  const fromLauncher = launcher.lines.filter((l) => l.includes('standin FAULT'))
  assert.deepEqual(world.relay.faults, [], `the stand-in saw misuse:\n${world.relay.faults.join('\n')}`)
  assert.deepEqual(fromLauncher, [])
}

test('a first start accepts the terms, installs the client, verifies it and starts the game', async () => {
  fs.mkdirSync(games(), { recursive: true })
  const driver = path.join(world.root, 'install-driver.js')
  const settings = {
    scenario: 'install',
    folder: windowsPath(games()),
    manifestUrl: 'http://127.0.0.1:47800/data/latest.json',
    settleMs: 500,
    pauseMs: 1000,
  }
  fs.writeFileSync(driver, `window.__E2E__ = ${JSON.stringify(settings)};\n${driverSource}`)
  const opened = world.relay.waitForNewView()
  const launcher = startLauncher(world.prefix, world.relay, { driver, chosenFolder: games(), log })
  try {
    const view = await opened
    for (const stage of ['terms-shown', 'home', 'folder-chosen', 'installed']) {
      const report = await launcher.stage(stage)
      console.log(`# "${stage}" after ${((Date.now() - launcher.started) / 1000).toFixed(1)} s`)
      await screenshot(view, `windows-first-start-${stage}`)
      if (stage === 'installed') assert.match(report.version, /^v1\.6\.\d+$/)
    }
    await launcher.stage('starting')
    // The launcher ends by itself three seconds after starting the game, with status 0.
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
  } finally {
    launcher.kill()
  }
  // The Windows game stand-in's record: the argument count, each argument, its working folder.
  const record = path.join(games(), 'Valdren.started')
  const lines = fs.readFileSync(record, 'utf8').trim().split(/\r?\n/)
  assert.equal(lines[0], '1', lines.join('\n'))
  assert.equal(lines[1], `mtasa://${env('VALDREN_GAME_HOST')}:22003`)
  assert.equal(lines[2].toLowerCase(), windowsPath(path.join(games(), 'Valdren')).toLowerCase())
  assert.ok(fs.existsSync(path.join(games(), 'Valdren', '.valdren_version')))
  expectNoFaults(launcher)

  // The log in the player's local application data tells the whole run, from the start to the exit.
  const users = path.join(world.prefix, 'drive_c', 'users')
  const user = fs.readdirSync(users).find((u) => u !== 'Public')
  const logFile = path.join(users, user, 'AppData', 'Local', 'com.valdren.launcher', 'logs', 'launcher.log')
  const logged = fs.readFileSync(logFile, 'utf8')
  for (const record of [
    /Z Valdren Launcher \S+ starting\r?\n/,
    /Z system: Windows \d+\.\d+\.\d+/,
    /Z web view: WebView2 stand-in/,
    /Z command download_client: ok \(\d+ ms\)/,
    /Z client verify: the game started/,
    /Z exit with code 0\r?\n/
  ])
    assert.match(logged, record)
})

// Every view as the player reaches it with the mouse, on the install the first test left.
test('every view answers the player, and closing the window ends the launcher', async () => {
  const opened = world.relay.waitForNewView()
  const launcher = startLauncher(world.prefix, world.relay, { log })
  try {
    const view = await opened
    const page = view.page
    await page.waitForSelector('text=Játék indítása', { timeout: 120000 })
    await page.waitForSelector('.badge .fa-user-group', { timeout: 60000 })
    await screenshot(view, 'windows-view-home')

    const views = [
      ['Hírek', '/news', '.news-card'],
      ['Statisztika', '/chart', '.apexcharts-canvas'],
      ['Beállítások', '/settings', '.install-path'],
    ]
    for (const [label, address, ready] of views) {
      await page.locator('a.nav-link', { hasText: label }).click()
      await until(() => new URL(page.url()).pathname === address, { what: `the ${label} view` })
      await page.waitForSelector(ready, { timeout: 60000 })
      await page.waitForTimeout(500)
      await screenshot(view, `windows-view-${address.slice(1)}`)
    }
    assert.equal(
      (await page.locator('.install-path').innerText()).trim(),
      windowsPath(path.join(games(), 'Valdren')),
    )

    // The uninstall dialog opens over Settings and closes again without removing anything.
    await page.locator('button', { hasText: 'Kliens eltávolítása' }).first().click()
    await page.waitForSelector('#uninstallModal.show', { timeout: 30000 })
    await page.waitForTimeout(400)
    await screenshot(view, 'windows-view-uninstall-dialog')
    await page.locator('#uninstallModal button', { hasText: 'Mégse' }).click()
    await page.waitForSelector('#uninstallModal.show', { state: 'detached', timeout: 30000 }).catch(() => {})
    await until(async () => !(await page.locator('#uninstallModal.show').count()), { what: 'the dialog to close' })
    assert.ok(fs.existsSync(path.join(games(), 'Valdren', '.valdren_version')))

    // Closing the window (WM_CLOSE, as the title bar's button sends) ends the launcher with status 0.
    wine(world.prefix, ['taskkill', '/IM', 'valdren-launcher.exe'])
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
  } finally {
    launcher.kill()
  }
  expectNoFaults(launcher)
})

// A download the player stops and starts again: the rate shows, "Megszakítás" ends it at once with the
// part kept, and the next click fetches only the rest. The earlier install is made to look unfinished
// (no version marker), so the page offers the whole download.
test('a stopped download goes on where it stopped', async () => {
  const folder = path.join(games(), 'Valdren')
  fs.rmSync(path.join(folder, '.valdren_version'), { force: true })
  await world.server.control('slow_download=256k')
  const opened = world.relay.waitForNewView()
  const launcher = startLauncher(world.prefix, world.relay, { log })
  try {
    const view = await opened
    const page = view.page
    await page.locator('button', { hasText: 'Kliens letöltése' }).click({ timeout: 120000 })
    await page.waitForSelector('.transfer-rate', { timeout: 60000 })
    assert.match(await page.locator('.transfer-rate').innerText(), /^(\d+,\d MB|\d+ KB)\/s · még /)
    await screenshot(view, 'windows-download-rate')
    await page.locator('button', { hasText: 'Megszakítás' }).click()
    await page.waitForSelector('text=A letöltés megszakítva.', { timeout: 30000 })
    const part = path.join(folder, '.valdren_download.zip')
    const kept = fs.statSync(part).size
    assert.ok(kept > 0, 'the part was kept')
    assert.ok(fs.existsSync(path.join(folder, '.valdren_download.json')), 'with its record')

    // Carried on from the kept part, which the page offers and counts from its first event on, and the
    // install completes.
    await page.locator('button', { hasText: 'Letöltés folytatása' }).click()
    const progress = page.locator('.v-col-2.banner-top p', { hasText: 'Letöltés... (' })
    await progress.waitFor({ timeout: 60000 })
    const mb = (text) => Number(text.replace(/\s/g, '').replace(',', '.'))
    const [, shown, total] = (await progress.innerText()).match(/\(([\d\s,]+) MB \/ ([\d\s,]+) MB\)/)
    await world.server.control('slow_download=0')
    await page.waitForSelector('text=Játék indítása', { timeout: 120000 })
    const manifest = await (await fetch('http://127.0.0.1:47800/data/latest.json')).json()
    const size = Number((await fetch(manifest.url, { method: 'HEAD' })).headers.get('content-length'))
    // The panel rounds to a tenth of a MB.
    assert.ok(Math.abs(mb(total) * 1048576 - size) < 0.06 * 1048576, `${total} MB is not ${size}`)
    assert.ok(mb(shown) * 1048576 > kept - 0.06 * 1048576, `${shown} MB shown after ${kept} kept`)
    assert.ok(fs.existsSync(path.join(folder, '.valdren_version')))
    assert.ok(!fs.existsSync(part))
    wine(world.prefix, ['taskkill', '/IM', 'valdren-launcher.exe'])
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
  } finally {
    await world.server.control('slow_download=0')
    launcher.kill()
  }
  expectNoFaults(launcher)
})

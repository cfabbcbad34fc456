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
const games = () => path.join(world.root, 'games')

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

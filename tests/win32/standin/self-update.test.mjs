// The Windows launcher's self-update end to end, through the real NSIS installer of this build: the
// devserver's feed offers it signed with the key the build trusts; the installed launcher downloads it,
// checks the signature and runs it with the update parameters; the installer replaces the launcher and
// starts it again. A tampered installer leaves the installed launcher as it was.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  endPrefix, log, env, makePrefix, relayFor, screenshot, startDevserver, startLauncher, tempRoot, until, wine,
} from './harness.mjs'

const key = process.env.VALDREN_TEST_UPDATE_KEY
const skip = key ? false : 'the build trusts no test update key (scripts/test configures one)'

let root, prefix, relay, installed
const OLD_MARK = Buffer.from('\nVALDREN-BEFORE-THE-UPDATE\n')

before(async () => {
  if (skip) return
  root = tempRoot('update')
  prefix = makePrefix(root)
  relay = await relayFor(log)
  // A per-user install as a player has it.
  wine(prefix, [env('VALDREN_INSTALLER'), '/S'])
  const users = path.join(prefix, 'drive_c', 'users')
  const user = fs.readdirSync(users).find((u) => u !== 'Public')
  installed = path.join(users, user, 'AppData', 'Local', 'Programs', 'Valdren Launcher', 'valdren-launcher.exe')
  assert.ok(fs.existsSync(installed), `the installer put no launcher at ${installed}`)
})

after(async () => {
  if (relay) await relay.close()
  if (prefix) endPrefix(prefix)
  if (root && !process.env.VALDREN_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true })
})

// The installed copy, marked so a replaced one can be told from it.
function markInstalled() {
  fs.appendFileSync(installed, OLD_MARK)
  return fs.readFileSync(installed)
}

// Starts the installed launcher, gets past the terms if they show, and clicks "Frissítés letöltése".
async function startAndAskForTheUpdate(shotName) {
  const opened = relay.waitForNewView()
  const launcher = startLauncher(prefix, relay, { exe: installed, log })
  const view = await opened
  const page = view.page
  const offer = page.locator('button', { hasText: 'Frissítés letöltése' })
  await until(
    async () => {
      if (await page.locator('#tosModal.show').count()) {
        await page.locator('#tosModal input[type=checkbox]').check()
        await page.locator('#tosModal button', { hasText: 'Folytatás' }).click()
      }
      return offer.isVisible()
    },
    { timeout: 120000, what: 'the update offer' },
  )
  await page.waitForTimeout(300)
  await screenshot(view, shotName)
  await offer.click()
  return { launcher, view }
}

test('an offered update is downloaded, checked, installed by the real installer and started', { skip }, async () => {
  const server = await startDevserver(root, [
    '--offer-update', '1.1.0', '--update-installer', env('VALDREN_INSTALLER'), '--update-key', key,
  ])
  try {
    const before = markInstalled()
    const { launcher } = await startAndAskForTheUpdate('windows-self-update-offer')
    const relaunchedView = relay.waitForNewView(240000)
    // Starting the installer ends this launcher.
    assert.equal(await launcher.waitExit(180000), 0, launcher.output())
    await server.control('offer_update=off')
    // The installer puts this build's launcher in place and starts it: a new web view comes up.
    const relaunched = await relaunchedView
    await relaunched.page.waitForSelector('.page-wrapper', { timeout: 120000 })
    await relaunched.page.waitForTimeout(500)
    await screenshot(relaunched, 'windows-self-update-relaunched')
    const now = fs.readFileSync(installed)
    assert.notDeepEqual(now, before)
    assert.deepEqual(now, fs.readFileSync(env('VALDREN_LAUNCHER_EXE')))
    wine(prefix, ['taskkill', '/IM', 'valdren-launcher.exe'])
    await until(() => relay.views.size === 0, { timeout: 60000, what: 'the relaunched launcher to close' })
    assert.deepEqual(relay.faults, [])
  } finally {
    await server.stop()
  }
})

test('an installer whose signature does not match is not run', { skip }, async () => {
  const server = await startDevserver(root, [
    '--offer-update', '1.1.0', '--update-installer', env('VALDREN_INSTALLER'), '--update-key', key,
    '--tamper-update',
  ])
  const before = markInstalled()
  const { launcher, view } = await startAndAskForTheUpdate('windows-self-update-tampered-offer')
  try {
    await until(() => launcher.lines.some((l) => l.includes('update failed:')), {
      timeout: 120000,
      what: 'the failed update',
    })
    // The launcher stays, says why, offers to try again, and nothing was installed.
    await view.page
      .getByText('A frissítés nem sikerült. A letöltött frissítés aláírása nem érvényes, ezért a launcher nem telepítette.', { exact: false })
      .waitFor({ timeout: 30000 })
    await view.page.locator('button', { hasText: 'Újrapróbálkozás' }).waitFor({ timeout: 30000 })
    assert.equal(launcher.exit, null)
    assert.deepEqual(fs.readFileSync(installed), before)
    assert.deepEqual(relay.faults, [])
  } finally {
    try {
      wine(prefix, ['taskkill', '/IM', 'valdren-launcher.exe'])
      await launcher.waitExit(60000)
    } finally {
      launcher.kill()
      await server.stop()
    }
  }
})

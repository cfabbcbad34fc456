// Plays the player in the real launcher window: clicks through the page as a person would and reports
// each stage as one console line "VALDREN-E2E {json}", which the test reads from the launcher's output.
// The test puts its settings in window.__E2E__ ahead of this file:
//   scenario: "install" (first start: terms, install folder, download, start) or
//             "update"  (start finds changed files, update, start again)
//             "repair"  (start finds a damaged file and no newer version, "Javítás", which goes on to
//                        start the game)
//   folder:   the folder the folder picker answers; the install folder is folder + "/Valdren"
//             (or + "\Valdren" for a Windows folder)
//   manifestUrl: the client download server's "/data/latest.json"
//   settleMs: how long a stage is left to reach the screen before it is reported
//   pauseMs:  how long each reported stage then stays on screen, for the test's screenshot
(() => {
  const config = window.__E2E__ || {}
  const STEP_LIMIT_MS = 60000

  const report = (stage, extra = {}) => console.log('VALDREN-E2E ' + JSON.stringify({ stage, ...extra }))
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const text = (el) => (el.textContent || '').replace(/\s+/g, ' ').trim()
  const visible = (el) => el.offsetParent !== null || getComputedStyle(el).position === 'fixed'

  // A failure the page shows (with its "Újrapróbálkozás") stops the run at once instead of waiting
  // out the step limit; so does the screen that the community server could not be reached.
  const pageError = () => {
    const shown = [...document.querySelectorAll('.retry-notice p')].find(visible)
    if (shown) return text(shown)
    const apiDown = document.querySelector('.page-wrapper h2.text-danger, .page-wrapper h2.text-warning')
    return apiDown ? text(apiDown) : null
  }

  async function waitFor(what, find) {
    const end = Date.now() + STEP_LIMIT_MS
    for (;;) {
      const found = await find()
      if (found) return found
      const error = pageError()
      if (error) throw new Error(`${what}: the page shows "${error}"`)
      if (Date.now() > end) throw new Error(`${what}: not seen within ${STEP_LIMIT_MS} ms`)
      await sleep(50)
    }
  }

  const button = (label) => () =>
    [...document.querySelectorAll('button')].find((b) => text(b) === label && visible(b) && !b.disabled)
  const navLink = (label) => () =>
    [...document.querySelectorAll('a.nav-link')].find((a) => text(a).includes(label))
  const actionText = () => [...document.querySelectorAll('.v-grid p, .v-grid button')].map(text).join(' | ')

  // The line under the main button: the installed version under "Játék indítása", what was found
  // under "Javítás".
  const lineUnderButton = () => text(document.querySelector('.v-grid small') || document.body)
  const installedVersion = lineUnderButton

  // Reports once the stage is on screen (two frames later, then a moment for the compositor, which
  // lags on a busy machine) and keeps it there for the test's screenshot.
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  // `hold` false for a stage the page leaves by itself, which is reported as soon as it has settled.
  async function stage(name, extra, hold = true) {
    await painted()
    await sleep(config.settleMs || 0)
    report(name, extra)
    if (hold) await sleep(config.pauseMs || 0)
  }

  async function acceptTerms() {
    const modal = await waitFor('the terms', () => {
      const m = document.querySelector('#tosModal')
      return m && m.classList.contains('show') ? m : null
    })
    await stage('terms-shown')
    modal.querySelector('input[type=checkbox]').click()
    ;(await waitFor('"Folytatás" enabled', button('Folytatás'))).click()
    await waitFor('the terms closed', () => !document.querySelector('#tosModal.show'))
  }

  async function homeReady() {
    // The Home view with what the community server sent: the player count and the news dot.
    await waitFor('the Home view with the player count and the news dot', () =>
      document.querySelector('.badge .fa-user-group') && document.querySelector('.news-badge')
    )
  }

  async function chooseInstallFolder() {
    ;(await waitFor('the Settings link', navLink('Beállítások'))).click()
    ;(await waitFor('"Telepítési útvonal módosítása"', button('Telepítési útvonal módosítása'))).click()
    // The page joins a Windows folder (the Windows launcher's suites) with "\".
    const separator = config.folder.startsWith('/') ? '/' : '\\'
    const wanted = config.folder.replace(/[\\/]+$/, '') + separator + 'Valdren'
    await waitFor(`the install path ${wanted}`, () => {
      const shown = document.querySelector('.install-path')
      return shown && text(shown) === wanted && !document.querySelector('.page-body .fa-spin')
    })
    await stage('folder-chosen', { folder: wanted })
    ;(await waitFor('the Home link', navLink('Csatlakozás'))).click()
  }

  async function startGame() {
    ;(await waitFor('"Játék indítása"', button('Játék indítása'))).click()
  }

  async function expectStarting() {
    await waitFor('"Kliens indítása..."', () => actionText().includes('Kliens indítása...'))
    report('starting')
  }

  async function install() {
    await acceptTerms()
    await homeReady()
    await waitFor('"Kliens letöltése"', button('Kliens letöltése'))
    await stage('home')
    await chooseInstallFolder()
    ;(await waitFor('"Kliens letöltése"', button('Kliens letöltése'))).click()
    await waitFor('"Játék indítása"', button('Játék indítása'))
    await stage('installed', { version: installedVersion() })
    await startGame()
    await expectStarting()
  }

  async function serverVersion() {
    try {
      const res = await fetch(config.manifestUrl, { cache: 'no-store' })
      return (await res.json()).version
    } catch {
      return null
    }
  }

  async function update() {
    await homeReady()
    await waitFor('"Játék indítása"', button('Játék indítása'))
    const before = installedVersion()
    // The test publishes the next client build now, while the page still counts the client as current.
    await stage('ready', { version: before })
    await waitFor('the next client build on the server', async () => {
      const version = await serverVersion()
      return version && 'v' + version !== before
    })
    await startGame()
    await waitFor('"Játék frissítése"', button('Játék frissítése'))
    await stage('update-offered')
    ;(await waitFor('"Játék frissítése"', button('Játék frissítése'))).click()
    await waitFor('"Játék indítása" after the update', button('Játék indítása'))
    await stage('updated', { version: installedVersion() })
    await startGame()
    await expectStarting()
  }

  async function repair() {
    await homeReady()
    await waitFor('"Játék indítása"', button('Játék indítása'))
    await stage('ready', { version: installedVersion() })
    await startGame()
    // The installed build is current, so the damaged file is offered as a repair, with what was found.
    await waitFor('"Javítás"', button('Javítás'))
    await stage('repair-offered', { found: lineUnderButton() })
    ;(await waitFor('"Javítás"', button('Javítás'))).click()
    // The repair says that it is done and goes on to verify and start the game by itself; the launcher
    // ends soon after, so this stage is not held.
    const done = () => [...document.querySelectorAll('.v-grid small.text-success')].map(text).find(Boolean)
    await stage('repaired', { notice: await waitFor('"A javítás kész."', done) }, false)
    await expectStarting()
  }

  const scenarios = { install, update, repair }
  const begin = () => {
    const run = scenarios[config.scenario]
    if (!run) return report('failed', { error: `unknown scenario "${config.scenario}"` })
    run().catch((err) => report('failed', { error: String(err && err.message ? err.message : err), page: actionText() }))
  }
  if (document.readyState === 'complete') begin()
  else window.addEventListener('load', begin)
})()

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { assertAccessible } from './support/axe.js'
import { fakeCalls, fakeState, setPaused } from './support/fake-native.js'

const ACCEPTED = { accepted_tos: true }
const INSTALLED = (version) => ({ version, files: { 'Multi Theft Auto.exe': 'ok' } })
const WRITE_CHECK_FAILED = 'Nem sikerült ellenőrizni a mappa jogosultságát.\n\nAccess is denied. (os error 5)'
const ACCESS_DENIED =
  'A launcher nem tud telepíteni ide: C:\\Program Files\\Valdren (hozzáférés megtagadva).\n\n' +
  'Válassz másik telepítési helyet, vagy futtasd a launchert rendszergazdaként.'
const PROPOSED = 'C:\\Valdren (még nincs telepítve)'

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.replace(/\s+/g, ' ').trim())
const folderButton = '.btn-outline-primary:has-text("Telepítési útvonal módosítása")'
const uninstallButton = '.btn-outline-danger:has-text("Kliens eltávolítása")'
// Script errors: thrown ones, and those Vue caught in a component's hook and logged.
const pageErrors = (page) => page.consoleMessages.filter((m) => /^(pageerror|error: \w*Error\b)/.test(m))
const messages = (page) => page.evaluate(() => window.__VALDREN_FAKE__.messages.slice())

// Holds every call of `cmd` until the test lets them go with window.__letGo().
const holdCommand = (page, cmd) =>
  page.evaluate((held) => {
    const ipc = window.__VALDREN_IPC__
    const invoke = ipc.invoke.bind(ipc)
    let release
    const gate = new Promise((r) => (release = r))
    window.__letGo = () => release()
    ipc.invoke = (c, args) => (c === held ? gate.then(() => invoke(c, args)) : invoke(c, args))
  }, cmd)

async function settled(page) {
  await page.waitForSelector('.launcher-version:text("v1.0.0")')
  await page.waitForSelector(`${folderButton}:not([disabled])`)
}

describe('Settings view', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  it('with no stored folder shows where Home installs, not yet installed, no client and no uninstall button', async () => {
    const app = await openApp(browser, { path: '/settings' })
    const { page } = app
    try {
      await settled(page)
      assert.equal(await text(page, '.install-path'), PROPOSED)
      assert.equal(await page.$('.install-path a'), null, 'a folder not there yet is no link')
      assert.equal(await text(page, '.client-version'), 'Nincs telepítve.')
      assert.ok(await page.$('.client-version .text-danger'))
      assert.equal(await page.$(uninstallButton), null)
      const check = await fakeCalls(page, 'check_client_update')
      assert.equal(check.length, 1)
      assert.equal(check[0].args.clientDir, false)
      assert.match(check[0].args.manifestUrl, /\/data\/latest\.json$/)
      await assertAccessible(page, 'the Settings view')
      await screenshot(page, 'settings-empty')
    } finally {
      await app.close()
    }
  })

  it('shows the stored folder and client, and opens the folder', async () => {
    const app = await openApp(browser, {
      goto: false,
      native: { settings: { install_path: 'C:\\Valdren', flags: ACCEPTED }, folders: { 'C:\\Valdren': INSTALLED('1.4.2') } }
    })
    const { page } = app
    try {
      // Every state the version cell passes through, from the view's first frame on.
      await page.addInitScript(() => {
        window.__versionCell = []
        new MutationObserver(() => {
          const cell = document.querySelector('.client-version')
          if (!cell) return
          const seen = cell.querySelector('.fa-spin') ? 'spinner' : cell.textContent.trim()
          if (window.__versionCell.at(-1) !== seen) window.__versionCell.push(seen)
        }).observe(document, { subtree: true, childList: true, characterData: true })
      })
      await page.goto(app.url + '/settings')
      await settled(page)
      assert.deepEqual(await page.evaluate(() => window.__versionCell), ['spinner', 'v1.4.2'])
      assert.equal(await text(page, '.install-path'), 'C:\\Valdren')
      assert.equal(await text(page, '.client-version'), 'v1.4.2')
      assert.ok(await page.$(`${uninstallButton}:not([disabled])`))
      await page.click('.install-path a')
      // The fake records a call at once and answers it a moment later: wait for the answer's effect.
      await page.waitForFunction(() => window.__VALDREN_FAKE__.state.openedFolders?.length > 0)
      assert.deepEqual((await fakeCalls(page, 'open_install_dir')).map((c) => c.args), [{ folderName: 'C:\\Valdren' }])
      assert.deepEqual((await fakeState(page)).openedFolders, ['C:\\Valdren'])
      assert.deepEqual(await messages(page), [])
      await screenshot(page, 'settings-installed')
    } finally {
      await app.close()
    }
  })

  it('a folder that cannot be opened gets its message box', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: { settings: { install_path: 'C:\\Valdren', flags: ACCEPTED }, fail: { open_install_dir: 'A rendszer nem találja.' } }
    })
    const { page } = app
    try {
      await settled(page)
      await page.click('.install-path a')
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 1)
      assert.deepEqual(await messages(page), [{ message: 'Hiba történt a mappa megnyitása közben!', title: 'Valdren', kind: 'error' }])
    } finally {
      await app.close()
    }
  })

  it('the log files link opens the log folder', async () => {
    const app = await openApp(browser, { path: '/settings', native: { settings: { flags: ACCEPTED } } })
    const { page } = app
    try {
      await settled(page)
      assert.equal(await text(page, '.log-folder'), 'Naplófájlok megnyitása')
      await page.click('.log-folder a:has-text("Naplófájlok megnyitása")')
      await page.waitForFunction(() => window.__VALDREN_FAKE__.state.openedLogFolders === 1)
      assert.deepEqual((await fakeCalls(page, 'open_log_folder')).map((c) => c.args), [{}])
      assert.deepEqual(await messages(page), [])
      assert.deepEqual(pageErrors(page), [])
    } finally {
      await app.close()
    }
  })

  it('a log folder that cannot be opened gets its message box, and the log keeps the text', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: { settings: { flags: ACCEPTED }, fail: { open_log_folder: 'A naplofajlok mappaja nem hozhato letre: Access is denied. (os error 5)' } }
    })
    const { page } = app
    try {
      await settled(page)
      await page.click('.log-folder a')
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 1)
      const failed = 'Hiba történt a naplófájlok mappájának megnyitása közben!'
      assert.deepEqual(await messages(page), [{ message: failed, title: 'Valdren', kind: 'error' }])
      assert.deepEqual((await fakeState(page)).pageFailures, [failed])
    } finally {
      await app.close()
    }
  })

  for (const [picked, proposed] of [
    ['D:\\Games\\', 'D:\\Games\\Valdren'],
    ['D:\\Games', 'D:\\Games\\Valdren'],
    ['/home/jatekos/Games/', '/home/jatekos/Games/Valdren']
  ]) {
    it(`changing the folder to ${picked} proposes ${proposed} and stores it`, async () => {
      const app = await openApp(browser, { path: '/settings', native: { pickFolder: picked } })
      const { page } = app
      try {
        await settled(page)
        await page.click(folderButton)
        await page.waitForSelector(`.install-path a:has-text("${proposed.replace(/\\/g, '\\\\')}")`)
        await page.waitForSelector(`${folderButton}:not([disabled])`)
        assert.deepEqual((await fakeCalls(page, 'plugin:dialog|open')).map((c) => c.args), [
          // Opened in the folder that holds the proposed one.
          { options: { directory: true, multiple: false, title: 'Válaszd ki a telepítési útvonalat', defaultPath: 'C:\\' } }
        ])
        assert.deepEqual((await fakeCalls(page, 'can_write_dir')).map((c) => c.args), [{ path: proposed }])
        assert.deepEqual((await fakeCalls(page, 'save_install_path')).map((c) => c.args), [{ installPath: proposed }])
        assert.equal((await fakeState(page)).settings.install_path, proposed)
        assert.deepEqual((await fakeCalls(page, 'check_client_update')).map((c) => c.args.clientDir), [false, proposed])
        assert.equal(await text(page, '.client-version'), 'Nincs telepítve.')
        assert.equal(await page.$(uninstallButton), null)
        assert.deepEqual(await messages(page), [])
      } finally {
        await app.close()
      }
    })
  }

  it('changing to a folder that already holds a client shows it and offers the uninstall', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: {
        settings: { install_path: 'C:\\Valdren', flags: ACCEPTED },
        folders: { 'C:\\Valdren': INSTALLED('1.0.0'), 'E:\\Valdren': INSTALLED('2.1.0') },
        pickFolder: 'E:\\'
      }
    })
    const { page } = app
    try {
      await settled(page)
      assert.equal(await text(page, '.client-version'), 'v1.0.0')
      await holdCommand(page, 'can_write_dir')
      await page.click(folderButton)
      // The button shows its spinner while the change runs.
      await page.waitForSelector(`${folderButton}[disabled] .fa-circle-notch.fa-spin`)
      assert.equal(await page.$(`${folderButton} .fa-folder-tree`), null)
      await page.evaluate(() => window.__letGo())
      await page.waitForSelector('.client-version:text("v2.1.0")')
      await page.waitForSelector(`${folderButton}:not([disabled]) .fa-folder-tree`)
      assert.equal(await page.$(`${folderButton} .fa-spin`), null)
      assert.equal(await text(page, '.install-path'), 'E:\\Valdren')
      assert.ok(await page.$(uninstallButton))
      assert.equal((await fakeState(page)).settings.install_path, 'E:\\Valdren')
    } finally {
      await app.close()
    }
  })

  it('a refused folder shows both message boxes in turn and changes nothing', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: {
        settings: { install_path: 'C:\\Valdren', flags: ACCEPTED },
        folders: { 'C:\\Valdren': INSTALLED('1.0.0') },
        pickFolder: 'C:\\Program Files',
        unwritable: ['C:\\Program Files\\Valdren']
      }
    })
    const { page } = app
    try {
      await settled(page)
      await page.click(folderButton)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 2)
      await page.waitForSelector(`${folderButton}:not([disabled])`)
      assert.deepEqual(await messages(page), [
        { message: WRITE_CHECK_FAILED, title: 'Valdren', kind: 'error' },
        { message: ACCESS_DENIED, title: 'Valdren', kind: 'error' }
      ])
      assert.deepEqual(await fakeCalls(page, 'save_install_path'), [])
      assert.equal((await fakeState(page)).settings.install_path, 'C:\\Valdren')
      assert.equal(await text(page, '.install-path'), 'C:\\Valdren')
      assert.equal(await text(page, '.client-version'), 'v1.0.0')
      assert.deepEqual(pageErrors(page), [])
    } finally {
      await app.close()
    }
  })

  it('on Linux names the refused folder and the way to its owner, never an administrator', async () => {
    const proposed = '/home/jatekos/Games/Valdren'
    const app = await openApp(browser, {
      path: '/settings',
      native: { defaultInstallPath: proposed, pickFolder: '/opt', unwritable: ['/opt/Valdren'] }
    })
    const { page } = app
    try {
      await settled(page)
      assert.equal(await text(page, '.install-path'), `${proposed} (még nincs telepítve)`)
      await page.click(folderButton)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 2)
      assert.equal((await fakeCalls(page, 'plugin:dialog|open'))[0].args.options.defaultPath, '/home/jatekos/Games')
      const denied = (await messages(page))[1].message
      assert.equal(
        denied,
        'A launcher nem tud telepíteni ide: /opt/Valdren (hozzáférés megtagadva).\n\n' +
          'A felhasználódnak nincs írási joga ehhez a mappához. Válassz egy helyet a saját mappádon belül (például ~/Games), ' +
          'vagy kérd meg a mappa tulajdonosát, hogy adjon írási jogot. A tulajdonost és a jogokat ez a parancs mutatja: ls -ld "/opt"'
      )
      assert.doesNotMatch(denied, /rendszergazda/)
    } finally {
      await app.close()
    }
  })

  it('cancelling the folder picker changes nothing', async () => {
    const app = await openApp(browser, { path: '/settings', native: { pickFolder: null } })
    const { page } = app
    try {
      await settled(page)
      await page.click(folderButton)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.some((c) => c.cmd === 'plugin:dialog|open'))
      await page.waitForSelector(`${folderButton}:not([disabled])`)
      assert.deepEqual(await fakeCalls(page, 'can_write_dir'), [])
      assert.equal(await text(page, '.install-path'), PROPOSED)
    } finally {
      await app.close()
    }
  })

  it('says the download server cannot be reached, keeps the folder button, and checks again', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: { settings: { install_path: 'C:\\Valdren', flags: ACCEPTED }, manifest: { error: 'error sending request for url (http://127.0.0.1:1/data/latest.json)' } }
    })
    const { page } = app
    try {
      await page.waitForSelector('.launcher-version:text("v1.0.0")')
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.some((c) => c.cmd === 'check_client_update'))
      await page.getByText('A telepített verzió ellenőrzése nem sikerült. Nem sikerült elérni a letöltőszervert.').waitFor()
      assert.equal(await page.$('.client-version .fa-circle-notch.fa-spin'), null)
      assert.equal((await page.$eval('.client-version', (e) => e.textContent)).trim(), 'N/A')
      assert.equal(await page.$(`${folderButton}[disabled]`), null)
      assert.ok(page.consoleMessages.includes('error: A telepített verzió ellenőrzése: error sending request for url (http://127.0.0.1:1/data/latest.json)'))
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.manifest = { version: '1.0.0', size: 1 }))
      await page.getByRole('button', { name: 'Újrapróbálkozás' }).click()
      await page.locator('.client-version', { hasText: 'Nincs telepítve.' }).waitFor()
    } finally {
      await app.close()
    }
  })
})

describe('Uninstall dialog', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  const installed = () => ({
    settings: { install_path: 'C:\\Valdren', flags: ACCEPTED },
    folders: { 'C:\\Valdren': INSTALLED('1.0.0') }
  })

  // Holds the next uninstall_client call until the test lets it go.
  const holdUninstall = (page) =>
    page.evaluate(() => {
      const ipc = window.__VALDREN_IPC__
      const invoke = ipc.invoke.bind(ipc)
      let release
      window.__releaseUninstall = new Promise((r) => (release = r))
      window.__letUninstallGo = () => release()
      window.__heldUninstalls = []
      ipc.invoke = (cmd, args) => {
        if (cmd !== 'uninstall_client') return invoke(cmd, args)
        window.__heldUninstalls.push(JSON.parse(JSON.stringify(args)))
        return window.__releaseUninstall.then(() => invoke(cmd, args))
      }
    })

  it('Mégse and Escape close the dialog without uninstalling, and navigation is blocked while it shows', async () => {
    const app = await openApp(browser, { path: '/settings', native: installed() })
    const { page } = app
    try {
      await settled(page)
      await page.click(uninstallButton)
      await page.waitForSelector('#uninstallModal.show')
      assert.equal(await text(page, '#uninstallModal .modal-title'), 'Valdren kliens eltávolítása')
      assert.ok(await page.$('#uninstallModal .modal-status.bg-danger'))
      assert.equal(await page.$eval('#uninstallModal .form-check-input', (e) => e.checked), false)
      await screenshot(page, 'settings-uninstall')

      await assertAccessible(page, 'the uninstall dialog')

      // A click beside the dialog does not close it; Escape does, and the focus is back on the button.
      await page.mouse.click(10, 10)
      await page.waitForTimeout(300)
      assert.ok(await page.$('#uninstallModal.show'))
      await page.keyboard.press('Escape')
      await page.waitForSelector('#uninstallModal', { state: 'detached' })
      assert.ok(await page.$eval(uninstallButton, (e) => e === document.activeElement))
      await page.click(uninstallButton)
      await page.waitForSelector('#uninstallModal.show')

      await page.evaluate(() => document.querySelector('a[href="/news"]').click())
      await page.waitForTimeout(300)
      assert.equal(page.url(), `${app.url}/settings`)

      await page.click('#uninstallModal .btn-link:text-is("Mégse")')
      await page.waitForSelector('#uninstallModal', { state: 'detached' })
      assert.equal(await page.$('.modal-backdrop'), null)
      assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false)
      assert.deepEqual(await fakeCalls(page, 'uninstall_client'), [])

      await page.click('a[href="/news"]')
      await page.waitForURL(`${app.url}/news`)
      // The dialog was dropped without a script error, and opens again as new.
      assert.deepEqual(pageErrors(page), [])
      await page.click('a[href="/settings"]')
      await settled(page)
      await page.click(uninstallButton)
      await page.waitForSelector('#uninstallModal.show')
      await page.click('#uninstallModal .btn-link:text-is("Mégse")')
      await page.waitForSelector('#uninstallModal', { state: 'detached' })
      assert.deepEqual(pageErrors(page), [])
    } finally {
      await app.close()
    }
  })

  for (const [ticked, deleteUserData] of [
    [false, false],
    [true, true]
  ]) {
    it(`uninstalls with deleteUserData ${deleteUserData}, disables the buttons meanwhile and reloads the page`, async () => {
      const app = await openApp(browser, { path: '/settings', native: installed() })
      const { page } = app
      try {
        await settled(page)
        await holdUninstall(page)
        await page.click(uninstallButton)
        await page.waitForSelector('#uninstallModal.show')
        if (ticked) await page.check('#uninstallModal .form-check-input')
        await page.click('#uninstallModal .btn-danger')

        await page.waitForSelector('#uninstallModal .btn-danger:has-text("Eltávolítás folyamatban...")')
        assert.ok(await page.$('#uninstallModal .btn-danger[disabled] .fa-circle-notch.fa-spin'))
        assert.ok(await page.$('#uninstallModal .btn-link[disabled]'))
        assert.deepEqual(await page.evaluate(() => window.__heldUninstalls), [{ deleteUserData }])
        // Escape leaves a running uninstall alone.
        await page.keyboard.press('Escape')
        await page.waitForTimeout(300)
        assert.ok(await page.$('#uninstallModal.show'))

        // The dialog closes and a message box says that it is done; the page starts over after it.
        await page.evaluate(() => (window.__beforeReload = true))
        await setPaused(page, true)
        await page.evaluate(() => window.__letUninstallGo())
        await page.waitForSelector('#uninstallModal', { state: 'detached' })
        await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length > 0)
        assert.deepEqual(await messages(page), [{ message: 'A Valdren kliens eltávolítása kész.', title: 'Valdren', kind: 'info' }])
        assert.equal(await page.evaluate(() => window.__beforeReload), true)
        await screenshot(page, 'settings-uninstalled')
        const reloaded = page.waitForEvent('load')
        await setPaused(page, false)
        await reloaded
        assert.equal(await page.evaluate(() => window.__beforeReload), undefined)
        assert.equal(page.url(), `${app.url}/settings`)
        // The page starts over and the Settings view opens again.
        await page.waitForSelector('.launcher-version:text("v1.0.0")')
      } finally {
        await app.close()
      }
    })
  }

  it('a failed uninstall shows the native error, then closes the dialog without reloading', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: { ...installed(), fail: { uninstall_client: 'Nincs beallitva telepitesi mappa.' } }
    })
    const { page } = app
    try {
      await settled(page)
      await page.evaluate(() => (window.__beforeReload = true))
      await page.click(uninstallButton)
      await page.waitForSelector('#uninstallModal.show')
      await page.click('#uninstallModal .btn-danger')
      await page.waitForSelector('#uninstallModal', { state: 'detached' })
      assert.deepEqual(await messages(page), [{ message: 'Nincs beallitva telepitesi mappa.', title: 'Valdren', kind: 'error' }])
      assert.equal(await page.evaluate(() => window.__beforeReload), true)
      assert.equal(await page.$('.modal-backdrop'), null)
      assert.equal(await text(page, '.client-version'), 'v1.0.0')
      assert.deepEqual(pageErrors(page), [])
    } finally {
      await app.close()
    }
  })

  it('stores the download speed limit, refuses one out of range, and turns it off again', async () => {
    const app = await openApp(browser, { path: '/settings', native: { settings: { flags: ACCEPTED } } })
    const { page } = app
    try {
      await settled(page)
      const toggle = page.locator('.download-limit-toggle')
      const value = page.locator('.download-limit input')
      assert.equal(await toggle.isChecked(), false)
      assert.equal(await value.isDisabled(), true)
      await toggle.check()
      await page.waitForSelector('.limit-message:text("A következő letöltés legfeljebb 5 MB/s sebességgel fut.")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, 5)

      await value.fill('2.5')
      await value.press('Tab')
      await page.waitForSelector('.limit-message:text("A következő letöltés legfeljebb 2,5 MB/s sebességgel fut.")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, 2.5)

      // A decimal comma, as the hint writes it.
      await value.fill('1,5')
      await value.press('Tab')
      await page.waitForSelector('.limit-message:text("A következő letöltés legfeljebb 1,5 MB/s sebességgel fut.")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, 1.5)

      await value.fill('öt')
      await value.press('Tab')
      await page.waitForSelector('.limit-message:text("Adj meg 0,1 és 10000 közötti értéket (MB/s).")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, 1.5, 'no number is stored')

      await value.fill('0')
      await value.press('Tab')
      await page.waitForSelector('.limit-message:text("Adj meg 0,1 és 10000 közötti értéket (MB/s).")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, 1.5, 'nothing out of range is stored')

      await toggle.uncheck()
      await page.waitForSelector('.limit-message:text("Nincs sebességkorlát.")')
      assert.equal((await fakeState(page)).settings.download_limit_mbps, undefined)
      await screenshot(page, 'settings-download-limit')
    } finally {
      await app.close()
    }
  })
})

describe('Wine in the Settings view', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  const LUTRIS = '/home/jatekos/.local/share/lutris/runners/wine/wine-ge-8-26-x86_64/bin/wine'
  const PREFIX = '/home/jatekos/.local/share/com.valdren.launcher/wine-prefix'
  const linux = {
    found: [
      { name: 'wine', path: '/usr/bin/wine', source: 'system' },
      { name: 'wine64', path: '/usr/bin/wine64', source: 'system' },
      { name: 'wine-ge-8-26-x86_64', path: LUTRIS, source: 'lutris' }
    ],
    programs: ['/opt/wine-staging/bin/wine'],
    files: ['/home/jatekos/notes.txt'],
    defaultPrefix: PREFIX
  }
  const optionTexts = (page) => page.$$eval('.wine-choice option', (os) => os.map((o) => o.textContent.trim()))
  const settledWine = (page) => page.waitForSelector('.wine-choice:not([disabled])')

  it('is not shown where the game starts without Wine', async () => {
    const app = await openApp(browser, { path: '/settings' })
    const { page } = app
    try {
      await settled(page)
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.some((c) => c.cmd === 'load_wine_settings'))
      assert.equal(await page.$('.wine-settings'), null)
      assert.equal(await page.getByText('Használt Wine:').count(), 0)
    } finally {
      await app.close()
    }
  })

  it('shows the Wine in use, offers the ones found and saves the choice', async () => {
    const app = await openApp(browser, { path: '/settings', native: { wine: linux, pickFile: '/opt/wine-staging/bin/wine' } })
    const { page } = app
    try {
      await settled(page)
      await settledWine(page)
      assert.equal(await text(page, '.wine-in-use'), '/usr/bin/wine')
      assert.equal(await text(page, '.wine-prefix'), `${PREFIX} (alapértelmezett)`)
      assert.deepEqual(await optionTexts(page), [
        'Automatikus (keresési útvonal)',
        '/usr/bin/wine (rendszer)',
        '/usr/bin/wine64 (rendszer)',
        'wine-ge-8-26-x86_64 (Lutris)',
        'Másik fájl választása...'
      ])
      assert.equal(await page.locator('.wine-prefix-default').isDisabled(), true)
      await screenshot(page, 'settings-wine')

      await page.selectOption('.wine-choice', LUTRIS)
      await page.waitForSelector(`.wine-in-use:text("${LUTRIS}")`)
      assert.equal((await fakeState(page)).settings.wine_path, LUTRIS)
      assert.equal(await page.inputValue('.wine-choice'), LUTRIS)

      // A file of the player's own, through the file picker, is listed as the stored one.
      await page.selectOption('.wine-choice', { label: 'Másik fájl választása...' })
      await page.waitForSelector('.wine-in-use:text("/opt/wine-staging/bin/wine")')
      const picker = (await fakeCalls(page, 'plugin:dialog|open')).at(-1)
      assert.deepEqual(picker.args.options, { directory: false, multiple: false, title: 'Válaszd ki a Wine programot' })
      assert.equal((await optionTexts(page)).at(-2), '/opt/wine-staging/bin/wine (beállított)')
      assert.equal(await page.inputValue('.wine-choice'), '/opt/wine-staging/bin/wine')

      await page.selectOption('.wine-choice', '')
      await page.waitForSelector('.wine-in-use:text("/usr/bin/wine")')
      assert.equal((await fakeState(page)).settings.wine_path, undefined)
      assert.deepEqual((await fakeCalls(page, 'save_wine_path')).map((c) => c.args.winePath), [LUTRIS, '/opt/wine-staging/bin/wine', null])
      assert.deepEqual(await messages(page), [])
    } finally {
      await app.close()
    }
  })

  it('refuses a Wine that cannot run with the native message and keeps the stored one', async () => {
    const app = await openApp(browser, {
      path: '/settings',
      native: { wine: linux, pickFile: '/home/jatekos/notes.txt', settings: { flags: ACCEPTED, wine_path: LUTRIS } }
    })
    const { page } = app
    try {
      await settledWine(page)
      assert.equal(await page.inputValue('.wine-choice'), LUTRIS)
      await page.selectOption('.wine-choice', { label: 'Másik fájl választása...' })
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 1)
      assert.deepEqual(await messages(page), [
        {
          message: 'Nem sikerült menteni a Wine beállítását.\n\nA beallitott Wine nem futtathato: /home/jatekos/notes.txt',
          title: 'Valdren',
          kind: 'error'
        }
      ])
      await settledWine(page)
      assert.equal((await fakeState(page)).settings.wine_path, LUTRIS)
      assert.equal(await page.inputValue('.wine-choice'), LUTRIS)
      assert.equal(await text(page, '.wine-in-use'), LUTRIS)

      // A cancelled picker changes nothing and asks nothing.
      await page.evaluate(() => (window.__VALDREN_FAKE__.state.pickFile = null))
      await page.selectOption('.wine-choice', { label: 'Másik fájl választása...' })
      await page.waitForFunction(() => window.__VALDREN_FAKE__.calls.filter((c) => c.cmd === 'plugin:dialog|open').length === 2)
      await settledWine(page)
      assert.equal(await page.inputValue('.wine-choice'), LUTRIS)
      assert.equal((await fakeCalls(page, 'save_wine_path')).length, 1)
    } finally {
      await app.close()
    }
  })

  it('chooses the prefix folder, refuses a file, and goes back to the default', async () => {
    const app = await openApp(browser, { path: '/settings', native: { wine: linux, pickFolder: '/home/jatekos/Games/prefix' } })
    const { page } = app
    try {
      await settledWine(page)
      await page.click('.wine-prefix-pick')
      await page.waitForSelector('.wine-prefix:text-is("/home/jatekos/Games/prefix")')
      const picker = (await fakeCalls(page, 'plugin:dialog|open')).at(-1)
      assert.deepEqual(picker.args.options, { directory: true, multiple: false, title: 'Válaszd ki a Wine-előtag mappáját' })
      assert.equal((await fakeState(page)).settings.wine_prefix, '/home/jatekos/Games/prefix')

      await page.evaluate(() => (window.__VALDREN_FAKE__.state.pickFolder = '/home/jatekos/notes.txt'))
      await page.click('.wine-prefix-pick')
      await page.waitForFunction(() => window.__VALDREN_FAKE__.messages.length === 1)
      assert.equal(
        (await messages(page))[0].message,
        'Nem sikerült menteni a Wine beállítását.\n\nA beallitott Wine-elotag nem hasznalhato: /home/jatekos/notes.txt'
      )
      await page.waitForSelector('.wine-prefix-default:not([disabled])')
      assert.equal((await fakeState(page)).settings.wine_prefix, '/home/jatekos/Games/prefix')

      await page.click('.wine-prefix-default')
      await page.waitForSelector(`.wine-prefix:has-text("${PREFIX} (alapértelmezett)")`)
      assert.equal((await fakeState(page)).settings.wine_prefix, undefined)
      assert.equal(await page.locator('.wine-prefix-default').isDisabled(), true)
      assert.deepEqual((await fakeCalls(page, 'save_wine_prefix')).map((c) => c.args.winePrefix), [
        '/home/jatekos/Games/prefix',
        '/home/jatekos/notes.txt',
        null
      ])
    } finally {
      await app.close()
    }
  })
})

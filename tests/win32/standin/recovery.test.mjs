// The Windows launcher where a real run goes wrong or leaves the page: a window closed while the web view
// is still being created, a creation that fails once, native dialogs over the live page, a moved window,
// a crashed renderer, a crashed browser, and the shell's restart.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { test } from 'node:test'
import path from 'node:path'
import { promisify } from 'node:util'
import { env, log, startLauncher, suiteWorld, until, wine } from './harness.mjs'

const world = suiteWorld('recovery')

// Asynchronous: the relay must go on serving the page while the tool waits for a window.
const windowTool = async (args) =>
  (
    await promisify(execFile)(path.join(env('VALDREN_WINE_SCRIPTS'), 'wine-run'), [env('VALDREN_WINDOW_TOOL'), ...args], {
      env: { ...process.env, WINEPREFIX: world.prefix },
    })
  ).stdout

const closeWindow = () => wine(world.prefix, ['taskkill', '/IM', 'valdren-launcher.exe'])

// The page is up and its bridge answers.
async function pageAnswers(view) {
  await view.page.waitForSelector('.page-wrapper', { timeout: 120000 })
  const version = await view.page.evaluate(() => window.__VALDREN_IPC__.invoke('plugin:app|version', {}))
  assert.equal(version, '1.0.0')
}

test('closing the window while the web view is being created ends the launcher quietly', async () => {
  world.relay.holdViews = true
  const launcher = startLauncher(world.prefix, world.relay, { log })
  try {
    await until(() => world.relay.heldViews.length > 0, { timeout: 120000, what: 'the web view creation' })
    closeWindow()
    // Any error dialog would hold the launcher open here.
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
    assert.ok(!launcher.lines.some((l) => l.startsWith('error while running')), launcher.output())
  } finally {
    world.relay.holdViews = false
    world.relay.heldViews = []
    launcher.kill()
  }
})

test('a web view whose creation fails once is created again', async () => {
  world.relay.failViews = 1
  const opened = world.relay.waitForNewView()
  const launcher = startLauncher(world.prefix, world.relay, { log })
  try {
    const view = await opened
    await pageAnswers(view)
    assert.equal(world.relay.failViews, 0)
    closeWindow()
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
    assert.deepEqual(world.relay.faults, [])
  } finally {
    world.relay.failViews = 0
    launcher.kill()
  }
})

test('dialogs over the live page, a moved window, and crashed web processes', { timeout: 900000 }, async () => {
  const opened = world.relay.waitForNewView()
  const launcher = startLauncher(world.prefix, world.relay, { log })
  try {
    const view = await opened
    await pageAnswers(view)

    // The web view is focused once it exists, and opens on the page's dark background.
    assert.ok(view.focus >= 1, 'the web view never got the focus')
    const background = world.relay.ops.filter((o) => o.op === 'background').at(-1)
    assert.ok(background && background.a === 255 && background.r + background.g + background.b < 200,
      `no dark opaque default background: ${JSON.stringify(background)}`)

    log('step: moving the window')
    // A moved window tells the web view.
    const moves = view.parentMoves
    await windowTool(['move', 'Valdren Launcher', '40', '30'])
    await until(() => view.parentMoves > moves, { what: 'NotifyParentWindowPositionChanged' })

    log('step: a message box')
    // A message box over the page: modal to the launcher's window; closing it settles the call, and
    // the bridge keeps its order afterwards.
    const box = view.page.evaluate(() =>
      window.__VALDREN_IPC__.invoke('plugin:dialog|message', {
        message: 'Próba üzenet', title: 'Valdren probe', kind: 'error', okButtonLabel: 'OK',
      }),
    )
    const shown = JSON.parse(await windowTool(['close', 'Valdren probe', '60000']))
    assert.equal(shown.owner, 'Valdren Launcher', JSON.stringify(shown))
    assert.equal(await box, 'Ok')
    log('step: the folder picker')
    // The folder picker: closing it is a cancel, which answers null.
    const picked = view.page.evaluate(() =>
      window.__VALDREN_IPC__.invoke('plugin:dialog|open', {
        options: { directory: true, multiple: false, title: 'Folder probe' },
      }),
    )
    const picker = JSON.parse(await windowTool(['close', 'Folder probe', '60000']))
    assert.equal(picker.owner, 'Valdren Launcher', JSON.stringify(picker))
    assert.equal(await picked, null)
    await pageAnswers(view)

    log('step: crashing the renderer')
    // A crashed renderer: the launcher reloads the page.
    await world.relay.crashRenderer(view)
    await until(
      async () => {
        try {
          await pageAnswers(view)
          return true
        } catch {
          return false
        }
      },
      { timeout: 120000, what: 'the page after the renderer crashed' },
    )

    log('step: crashing the browser')
    // A crashed browser: the launcher creates the environment and the web view again.
    const again = world.relay.waitForNewView(180000)
    await world.relay.crashBrowser()
    await pageAnswers(await again)

    log('step: restarting')
    // The shell's restart: this launcher ends with 0 and a new one shows the page.
    const restarted = world.relay.waitForNewView(180000)
    const current = [...world.relay.views.values()].at(-1)
    current.page.evaluate(() => window.__VALDREN_IPC__.invoke('plugin:process|restart', {})).catch(() => {})
    assert.equal(await launcher.waitExit(60000), 0, launcher.output())
    await pageAnswers(await restarted)
    closeWindow()
    await until(() => world.relay.views.size === 0, { timeout: 60000, what: 'the restarted launcher to close' })
    assert.deepEqual(world.relay.faults, [])
  } finally {
    launcher.kill()
  }
})

// What the Windows launcher's end-to-end suites share: a Wine prefix with the stand-in runtime
// registered where the launcher looks, the relay and its Chromium, the Linux devserver, and the
// launcher itself under Wine with its stderr read line by line.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import { after, before } from 'node:test'
import { startRelay } from './relay.mjs'

export const env = (name) => {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set (the suite runs from ctest --preset windows)`)
  return value
}

const wineScripts = () => env('VALDREN_WINE_SCRIPTS')
const RUNTIME_CLIENT = '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
const RUNTIME_VERSION = '131.0.2903.112'

// A Linux path as the launcher under Wine sees it: inside a prefix's drive_c as on C:, anywhere else on Z:.
export const windowsPath = (p) => {
  const resolved = path.resolve(p)
  const drive = resolved.indexOf('/drive_c/')
  if (drive >= 0) return 'C:\\' + resolved.slice(drive + '/drive_c/'.length).replaceAll('/', '\\')
  return 'Z:' + resolved.replaceAll('/', '\\')
}

// VALDREN_E2E_LOG=FILE keeps the conversation (the launcher's stderr, the relay's notes) with times;
// VALDREN_E2E_VERBOSE=1 prints it as well.
const logFile = process.env.VALDREN_E2E_LOG
const started = Date.now()
export function log(line) {
  if (logFile) fs.appendFileSync(logFile, `${((Date.now() - started) / 1000).toFixed(1)} ${line}\n`)
  if (process.env.VALDREN_E2E_VERBOSE) console.error(line)
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function until(check, { timeout = 60000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`${what} did not come within ${timeout} ms`)
    await sleep(50)
  }
}

// A fresh prefix with the stand-in installed as a per-user runtime: a runtime-shaped folder and
// EdgeUpdate's ClientState value in the 32-bit registry view.
export function makePrefix(root) {
  const prefix = path.join(root, 'prefix')
  execFileSync(path.join(wineScripts(), 'wine-prefix'), ['up', prefix], { stdio: 'inherit' })
  const runtime = path.join(prefix, 'drive_c', 'standin-runtime', RUNTIME_VERSION)
  const engine = path.join(runtime, 'EBWebView', 'x64')
  fs.mkdirSync(engine, { recursive: true })
  fs.copyFileSync(env('VALDREN_STANDIN_DLL'), path.join(engine, 'EmbeddedBrowserWebView.dll'))
  wine(prefix, [
    'reg', 'add', `HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\${RUNTIME_CLIENT}`,
    '/v', 'EBWebView', '/t', 'REG_SZ', '/d', `C:\\standin-runtime\\${RUNTIME_VERSION}`, '/f', '/reg:32',
  ])
  return prefix
}

export function wine(prefix, args) {
  return execFileSync(path.join(wineScripts(), 'wine-run'), args, {
    env: { ...process.env, WINEPREFIX: prefix },
    stdio: ['ignore', 'pipe', 'pipe'],
  }).toString()
}

export function endPrefix(prefix) {
  try {
    execFileSync(path.join(wineScripts(), 'wine-prefix'), ['down', prefix], { stdio: 'inherit' })
  } catch {}
}

export async function relayFor(log) {
  return startRelay({ headed: !!process.env.VALDREN_STANDIN_HEADED, log })
}

// The devserver on its fixed address, with the Windows game stand-in in its package. Another run on the
// machine (the GTK suites, scripts/run) may hold the address for a while: it is tried again until free.
export async function startDevserver(root, extra = [], { patience = 300000 } = {}) {
  const data = path.join(root, 'server')
  fs.mkdirSync(data, { recursive: true })
  const end = Date.now() + patience
  for (;;) {
    const server = spawn(
      env('VALDREN_HOST_DEVSERVER'),
      ['--port', '47800', '--data-dir', data, '--game-program', env('VALDREN_STAND_IN_GAME'), '--quiet', ...extra],
      { stdio: ['ignore', 'pipe', 'pipe'] },
    )
    let output = ''
    server.stdout.on('data', (d) => (output += d))
    server.stderr.on('data', (d) => (output += d))
    await until(() => output.includes('listening on') || server.exitCode !== null, {
      timeout: 60000,
      what: 'the devserver',
    })
    if (output.includes('listening on')) {
      server.control = async (query) => (await fetch(`http://127.0.0.1:47800/__control?${query}`)).text()
      server.stop = () => {
        server.kill()
        return new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once('exit', resolve)))
      }
      return server
    }
    if (!output.includes('cannot listen') || Date.now() > end) throw new Error(`the devserver did not start:\n${output}`)
    log('the devserver address is taken; waiting for it')
    await sleep(2000)
  }
}

// The launcher under Wine. Its stderr (the page's console through the test hook, and the stand-in's
// faults) is kept; `stage(name)` waits for the driver's "VALDREN-E2E" line of that stage.
export function startLauncher(prefix, relay, { exe, driver, chosenFolder, startPath, log = () => {} } = {}) {
  const childEnv = {
    ...process.env,
    WINEPREFIX: prefix,
    VALDREN_STANDIN_RELAY: relay.address,
  }
  if (driver) childEnv.VALDREN_TEST_DRIVER_SCRIPT = windowsPath(driver)
  if (chosenFolder) childEnv.VALDREN_TEST_CHOSEN_FOLDER = windowsPath(chosenFolder)
  if (startPath) childEnv.VALDREN_TEST_START_PATH = startPath
  const child = spawn(path.join(wineScripts(), 'wine-run'), [exe || env('VALDREN_LAUNCHER_EXE')], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const launcher = { child, lines: [], reports: [], started: Date.now(), exit: null }
  const take = (line) => {
    launcher.lines.push(line)
    log(line)
    const at = line.indexOf('VALDREN-E2E ')
    if (at >= 0) {
      const text = line.slice(at + 12)
      try {
        launcher.reports.push(JSON.parse(text.slice(0, text.lastIndexOf('}') + 1)))
      } catch {}
    }
  }
  readline.createInterface({ input: child.stderr }).on('line', take)
  readline.createInterface({ input: child.stdout }).on('line', take)
  child.on('exit', (code) => (launcher.exit = code))
  launcher.output = () => launcher.lines.join('\n')
  launcher.stage = async (name, timeout = 180000) => {
    const report = await until(
      () => launcher.reports.find((r) => r.stage === name || r.stage === 'failed') || launcher.exit !== null,
      { timeout, what: `the stage "${name}"` },
    ).catch((error) => {
      throw new Error(`${error.message}\n${launcher.output()}`)
    })
    if (report === true) throw new Error(`the launcher ended (${launcher.exit}) before "${name}"\n${launcher.output()}`)
    if (report.stage === 'failed') throw new Error(`the driver failed: ${JSON.stringify(report)}\n${launcher.output()}`)
    return report
  }
  launcher.waitExit = (timeout = 60000) =>
    until(() => launcher.exit !== null, { timeout, what: 'the launcher to end' }).then(() => launcher.exit)
  launcher.kill = () => {
    if (launcher.exit === null) child.kill()
  }
  return launcher
}

export function tempRoot(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `valdren-win-${name}-`))
}

export async function screenshot(view, name) {
  const dir = env('VALDREN_SCREENSHOT_DIR')
  fs.mkdirSync(dir, { recursive: true })
  await view.page.screenshot({ path: path.join(dir, `${name}.png`) })
}

// One suite's world, made before its tests and taken down after them: a temporary folder, a Wine prefix
// with the stand-in, the relay and (unless `devserver` is false) the devserver. Its members are filled in
// by the time the first test runs.
export function suiteWorld(name, { devserver = true } = {}) {
  const world = {}
  before(async () => {
    world.root = tempRoot(name)
    world.prefix = makePrefix(world.root)
    world.relay = await relayFor(log)
    if (devserver) world.server = await startDevserver(world.root)
  })
  after(async () => {
    if (world.server) await world.server.stop()
    if (world.relay) await world.relay.close()
    if (world.prefix) endPrefix(world.prefix)
    if (world.root && !process.env.VALDREN_E2E_KEEP) fs.rmSync(world.root, { recursive: true, force: true })
  })
  return world
}

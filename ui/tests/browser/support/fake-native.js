// A stand-in for the launcher's native side, injected into the page before its scripts run.
// It defines `window.__VALDREN_IPC__` exactly as the shell does (invoke, transformCallback,
// unregisterCallback) and answers the launcher's commands and the shell operations the
// page uses, with the launcher's argument rules and error texts, a model of settings.json, of
// install folders and of the client download server, and the same progress events.
//
// Use: await installFakeNative(page, options) before page.goto(). Options (all optional):
//   settings        { install_path, flags, last_seen_news_id }       what settings.json holds
//   folders         { [path]: { version, files: { name: 'ok'|'bad' } } }   install folders
//   manifest        { version, size } or { error: 'text' }            "/data/latest.json"
//   packageEntries  number of archive entries of the client package (default 4)
//   chunks          number of download chunks (default 6)
//   downloadError   text: the package download fails with it after the download events; a list:
//                   one text per run, the run after the last one succeeds
//   hang            command names that never answer (a server that stopped answering)
//   checksumFiles   names listed in "/data/checksum.json" (default: the exe and two more)
//   repairStopped   names: the update check says a repair stopped on these files (`repair_stopped`)
//   checksumError   text: fetching the checksum list fails with it
//   checksumOffline true: no list can be fetched and the one the files last passed with stands in
//   launcherUpdate  null, or { version, contentLength (null = unknown), chunks, checkError,
//                   downloadError (a text, or a list taken one per try), notes, installerKind,
//                   downloadUrl }; installerKind ("deb",
//                   "unknown") makes it the Linux launcher's record, which it does not install
//   appVersion      default "1.0.0"
//   pickFolder      what the folder picker answers (default null: cancelled)
//   pickFile        what the file picker answers (default null: cancelled)
//   defaultInstallPath  the folder default_install_path proposes (default "C:\\Valdren", Windows' answer)
//   wine            null (default: the game starts without Wine, as on Windows), or the Linux model
//                   { found: [{ name, path, source }], programs: [executable paths besides the found
//                   ones], files: [paths that are files, no prefix], defaultPrefix }; the stored choice
//                   is settings.wine_path / settings.wine_prefix
//   unwritable      folder paths for which can_write_dir fails
//   fail            { [command]: 'error text' } commands that always fail with that text
//   stepMs          pause between two events of a long operation (default 15)
//   A download stopped by cancel_download keeps its bytes (state.kept), which kept_download reports;
//   the next one goes on from there and counts from the kept bytes on, as the launcher's resume does
//   (state.resumedFrom).
//   paused          start with long operations paused (see below)
//   runningDownload a download_client run already going on when the page loads, as after a reload
//                   (into settings.install_path, under "client:progress")
//
// The page-side control object `window.__VALDREN_FAKE__` (reach it with page.evaluate) holds:
//   state    the model above, live (settings, folders, ...), plus gameStarts, exitRequested,
//            restarted, installedUpdates, openedLogFolders (how often the log folder was shown) and
//            pageFailures (the texts given to log_page_failure)
//   calls    every invoke as { cmd, args }
//   opened   addresses given to the open-address operation
//   messages message boxes shown, as { message, title, kind }
//   paused   while true, long operations wait before their next event
//   budget   while paused, how many more steps may pass
//   emit(event, payload)  delivers an event to the page's listeners
//   listeners()           the event names the page currently listens to
// Node-side helpers: fakeCalls(page, cmd?), setPaused(page, bool), fakeState(page),
// advance(page, n): while paused, lets the running operation take n more steps (one event each)
// and resolves once it waits again.

export async function installFakeNative(page, options = {}) {
  await page.addInitScript(fakeNativeScript, options)
}

export const fakeCalls = (page, cmd) =>
  page.evaluate((c) => window.__VALDREN_FAKE__.calls.filter((x) => !c || x.cmd === c), cmd ?? null)

export const setPaused = (page, paused) => page.evaluate((p) => (window.__VALDREN_FAKE__.paused = p), paused)

export async function advance(page, steps = 1) {
  await page.evaluate((n) => (window.__VALDREN_FAKE__.budget += n), steps)
  await page.waitForFunction(() => window.__VALDREN_FAKE__.budget === 0 && window.__VALDREN_FAKE__.waiting)
  // Let the page take in what was delivered.
  await page.waitForTimeout(30)
}

export const fakeState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.__VALDREN_FAKE__.state)))

// The open-address call settles a moment after the click; count waits for that many addresses.
export async function openedUrls(page, count = 0) {
  if (count) await page.waitForFunction((n) => window.__VALDREN_FAKE__.opened.length >= n, count)
  return page.evaluate(() => window.__VALDREN_FAKE__.opened.slice())
}

// Runs inside the page. Must not refer to anything outside its own body. Exported for the check of its
// command names against the launcher's command table.
export function fakeNativeScript(options) {
  const GAME_EXE = 'Multi Theft Auto.exe'
  const NOT_SET = 'Nincs beallitva telepitesi mappa.'
  const CANCELLED = 'A letoltest megszakitottad.'
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)))
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

  const state = {
    settings: { install_path: null, flags: {}, last_seen_news_id: 0, ...clone(options.settings || {}) },
    folders: clone(options.folders || {}),
    manifest: clone(options.manifest || { version: '1.0.0', size: 870318080 }),
    packageEntries: options.packageEntries ?? 4,
    chunks: options.chunks ?? 6,
    checksumFiles: clone(options.checksumFiles || [GAME_EXE, 'mta/core.dll', 'mta/game_sa.dll']),
    checksumError: options.checksumError ?? null,
    checksumOffline: options.checksumOffline === true,
    downloadError: options.downloadError ?? null,
    repairStopped: clone(options.repairStopped ?? null),
    launcherUpdate: clone(options.launcherUpdate ?? null),
    appVersion: options.appVersion ?? '1.0.0',
    pickFolder: options.pickFolder ?? null,
    pickFile: options.pickFile ?? null,
    defaultInstallPath: options.defaultInstallPath ?? 'C:\\Valdren',
    wine: clone(options.wine ?? null),
    unwritable: clone(options.unwritable || []),
    fail: clone(options.fail || {}),
    hang: clone(options.hang || []),
    stepMs: options.stepMs ?? 15,
    downloading: false,
    cancelRequested: false,
    kept: 0,
    resumedFrom: null,
    gameStarts: [],
    exitRequested: false,
    restarted: false,
    installedUpdates: []
  }

  const callbacks = new Map()
  const listeners = new Map()
  const resources = new Map()
  let nextId = 1

  const fake = {
    state,
    calls: [],
    opened: [],
    messages: [],
    paused: !!options.paused,
    budget: 0,
    waiting: false,
    emit,
    listeners: () => [...listeners.values()].map((l) => l.event),
    commandNames: () => Object.keys(commands)
  }
  window.__VALDREN_FAKE__ = fake

  // Answers and events reach the page one macrotask later, in the order they were produced.
  const later = (fn) => setTimeout(fn, 0)

  // The client operations running now, as running_client_operation reports them.
  const operations = []
  const tracked = (command, fallbackEvent, run) => async (args) => {
    const op = { command, event: typeof args?.eventName === 'string' ? args.eventName : fallbackEvent, last: null }
    operations.push(op)
    try {
      return await run(args)
    } finally {
      operations.splice(operations.indexOf(op), 1)
    }
  }

  function emit(event, payload) {
    for (const op of operations) if (op.event === event) op.last = clone(payload)
    for (const [id, l] of listeners) {
      if (l.event !== event) continue
      later(() => {
        const cb = callbacks.get(l.handler)
        if (cb) cb({ event, id, payload: clone(payload) })
      })
    }
  }

  // While paused, a long operation stops before its next event; budget lets that many through.
  async function step() {
    await sleep(state.stepMs)
    // A cancel ends a paused download too, as the launcher ends a stalled transfer within a second.
    while (fake.paused && fake.budget <= 0 && !(state.downloading && state.cancelRequested)) {
      fake.waiting = true
      await sleep(5)
    }
    fake.waiting = false
    if (fake.paused) fake.budget--
  }

  // Argument rules of the command bridge.
  class ArgError extends Error {}
  function describe(v) {
    if (v === null) return 'null'
    if (typeof v === 'boolean') return `boolean \`${v}\``
    if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``
    if (typeof v === 'string') return `string ${JSON.stringify(v)}`
    if (Array.isArray(v)) return 'sequence'
    return 'map'
  }
  function arg(cmd, args, key, type, required) {
    const v = args[key]
    if (v === undefined || v === null) {
      if (required) throw new ArgError(`invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`)
      return undefined
    }
    const ok =
      type === 'any' ||
      (type === 'string' && typeof v === 'string') ||
      (type === 'boolean' && typeof v === 'boolean') ||
      (type === 'integer' && Number.isSafeInteger(v))
    if (!ok) {
      const expected = { string: 'a string', boolean: 'a boolean', integer: 'i64' }[type]
      throw new ArgError(`invalid args \`${key}\` for command \`${cmd}\`: invalid type: ${describe(v)}, expected ${expected}`)
    }
    return v
  }

  // The Wine lookup's rules and texts.
  const NO_WINE = 'Nem talalhato a Wine: a jatek inditasahoz Wine szukseges. Telepitsd (Debianon es Ubuntun): sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install wine wine32:i386'
  const NO_WINE_HERE = 'Ezen a rendszeren a jatek Wine nelkul indul.'
  function checkWine(path) {
    const w = state.wine
    const runs = w.found.some((f) => f.path === path) || (w.programs || []).includes(path)
    return path.startsWith('/') && runs ? { path } : { error: `A beallitott Wine nem futtathato: ${path}` }
  }
  function checkPrefix(path) {
    return path.startsWith('/') && !(state.wine.files || []).includes(path)
      ? { path }
      : { error: `A beallitott Wine-elotag nem hasznalhato: ${path}` }
  }

  function saveWine(cmd, args, key, member, check) {
    if (!state.wine) throw NO_WINE_HERE
    const path = arg(cmd, args, key, 'string', false)
    const refused = path !== undefined && check(path).error
    if (refused) throw refused
    if (path === undefined) delete state.settings[member]
    else state.settings[member] = path
    return null
  }

  const usableDir = (v) => (typeof v === 'string' && v.trim() !== '' ? v : null)
  const folder = (dir) => state.folders[dir]

  function checkUpdate(dir) {
    if (state.manifest.error) throw state.manifest.error
    const f = usableDir(dir) !== null ? folder(dir) : undefined
    const installed = !!(f && f.version !== null && f.version !== undefined)
    const text = installed ? String(f.version).trim() : ''
    const latest = state.manifest.version ?? ''
    const answer = { current: text, has_update: !(installed && text === latest), installed, installed_version: text, latest }
    // A stopped repair is named only while the installed version is the latest, as the launcher does.
    if (installed && !answer.has_update && state.repairStopped) answer.repair_stopped = clone(state.repairStopped)
    return answer
  }

  async function downloadClient(args) {
    const manifestUrl = arg('download_client', args, 'manifestUrl', 'string', true)
    const targetDir = arg('download_client', args, 'targetDir', 'string', true)
    const eventName = arg('download_client', args, 'eventName', 'string', false) ?? 'client:progress'
    void manifestUrl
    const fail = (message) => {
      emit(eventName, { message, type: 'error' })
      return { error: message, success: false }
    }
    state.downloading = true
    state.cancelRequested = false
    const stopped = () => {
      state.downloading = false
      return { error: CANCELLED, success: false }
    }
    await step()
    if (state.manifest.error) {
      state.downloading = false
      return fail(state.manifest.error)
    }
    const size = state.manifest.size ?? 0
    const from = Math.min(state.kept, size)
    if (from > 0) state.resumedFrom = from
    const total = size - from
    const chunk = Math.ceil((size || 1000) / state.chunks)
    let downloaded = 0
    while (downloaded < (total || chunk * state.chunks)) {
      if (state.cancelRequested) return stopped()
      downloaded = Math.min(total || chunk * state.chunks, downloaded + chunk)
      state.kept = from + downloaded
      emit(eventName, { downloaded: from + downloaded, percent: total ? ((from + downloaded) / size) * 100 : 0, total: total ? size : 0, type: 'download' })
      await step()
    }
    if (state.cancelRequested) return stopped()
    state.downloading = false
    state.kept = 0
    const error = Array.isArray(state.downloadError) ? state.downloadError.shift() : state.downloadError
    if (error) return fail(error)
    for (let i = 0; i < state.packageEntries; i++) {
      emit(eventName, { percent: ((i + 1) / state.packageEntries) * 100, type: 'extract' })
      await step()
    }
    const files = {}
    for (const name of state.checksumFiles) files[name] = 'ok'
    state.folders[targetDir] = { version: state.manifest.version, files }
    emit(eventName, { type: 'done' })
    return { files: state.checksumFiles.length, success: true, version: state.manifest.version }
  }

  async function verify(args) {
    const cmd = 'verify_install_checksums'
    arg(cmd, args, 'checksumJsonUrl', 'string', true)
    const installPath = arg(cmd, args, 'installPath', 'string', true)
    const eventName = arg(cmd, args, 'eventName', 'string', false) ?? 'verify:progress'
    const giveUp = (message) => {
      emit(eventName, { message, type: 'error' })
      return { error: message, ok: false }
    }
    await step()
    if (state.checksumError) return giveUp(state.checksumError)
    const names = state.checksumFiles
    const total = Math.max(1, names.length)
    const offline = state.checksumOffline ? { offline: true } : {}
    emit(eventName, { checked: 0, ...offline, percent: 0, total, type: 'start' })
    const files = folder(installPath)?.files ?? {}
    const missing = []
    const mismatched = []
    for (let i = 0; i < names.length; i++) {
      await step()
      if (!(names[i] in files)) missing.push(names[i])
      else if (files[names[i]] !== 'ok') mismatched.push(names[i])
      emit(eventName, { checked: i + 1, percent: ((i + 1) / total) * 100, total, type: 'progress' })
    }
    const allOk = missing.length === 0 && mismatched.length === 0
    if (allOk) {
      if (!(GAME_EXE in files)) return giveUp(`Nem talalhato: ${installPath}\\${GAME_EXE}`)
      state.gameStarts.push({ folder: installPath, args: ['mtasa://127.0.0.1:22003'] })
      emit(eventName, { message: 'ok', type: 'status' })
      setTimeout(() => (state.exitRequested = true), 3000)
    }
    emit(eventName, { all_ok: allOk, type: 'done' })
    return { all_ok: allOk, mismatched, missing, ...offline, ok: true }
  }

  const commands = {
    load_install_path: () => ({ install_path: state.settings.install_path ?? null }),
    save_install_path: (a) => {
      state.settings.install_path = arg('save_install_path', a, 'installPath', 'string', true)
      return null
    },
    has_flag: (a) => state.settings.flags[arg('has_flag', a, 'name', 'string', true)] === true,
    set_flag: (a) => {
      const name = arg('set_flag', a, 'name', 'string', true)
      state.settings.flags[name] = arg('set_flag', a, 'value', 'boolean', false) ?? true
      return null
    },
    has_unread_news: (a) => (arg('has_unread_news', a, 'latestNewsId', 'integer', false) ?? 0) > state.settings.last_seen_news_id,
    set_last_seen_news_id: (a) => {
      const id = arg('set_last_seen_news_id', a, 'newsId', 'integer', true)
      state.settings.last_seen_news_id = Math.max(state.settings.last_seen_news_id, id)
      return null
    },
    is_client_installed: (a) => {
      const dir = usableDir(arg('is_client_installed', a, 'clientDir', 'any', false))
      const f = dir !== null ? folder(dir) : undefined
      return { installed: !!(f && f.version !== null && f.version !== undefined) }
    },
    default_install_path: () => state.defaultInstallPath,
    can_write_dir: (a) => {
      const path = arg('can_write_dir', a, 'path', 'string', true)
      if (state.unwritable.includes(path)) throw 'Access is denied. (os error 5)'
      return true
    },
    open_install_dir: (a) => {
      const name = arg('open_install_dir', a, 'folderName', 'string', false)
      const dir = name !== undefined && name.trim() !== '' ? name : state.settings.install_path
      if (!dir) throw NOT_SET
      state.openedFolders = [...(state.openedFolders || []), dir]
      return null
    },
    open_log_folder: () => {
      state.openedLogFolders = (state.openedLogFolders || 0) + 1
      return null
    },
    log_page_failure: (a) => {
      state.pageFailures = [...(state.pageFailures || []), arg('log_page_failure', a, 'text', 'string', true)]
      return null
    },
    uninstall_client: (a) => {
      const deleteUserData = arg('uninstall_client', a, 'deleteUserData', 'boolean', false) ?? false
      const dir = state.settings.install_path
      if (dir === null || dir === undefined) throw NOT_SET
      delete state.folders[dir]
      if (deleteUserData) state.settings = { install_path: null, flags: {}, last_seen_news_id: 0 }
      return { success: true }
    },
    check_client_update: async (a) => {
      arg('check_client_update', a, 'manifestUrl', 'string', true)
      const dir = arg('check_client_update', a, 'clientDir', 'any', false)
      await step()
      return checkUpdate(dir)
    },
    download_client: tracked('download_client', 'client:progress', downloadClient),
    cancel_download: () => {
      const cancelled = state.downloading
      if (cancelled) state.cancelRequested = true
      return { cancelled }
    },
    load_download_limit: () => ({ download_limit_mbps: state.settings.download_limit_mbps ?? null }),
    save_download_limit: (a) => {
      const limit = a?.limitMbps ?? null
      if (limit !== null && !(typeof limit === 'number' && limit > 0 && limit <= 10000))
        throw `Ervenytelen sebessegkorlat: ${JSON.stringify(limit)} (0 es 10000 MB/s kozott lehet)`
      if (limit === null) delete state.settings.download_limit_mbps
      else state.settings.download_limit_mbps = limit
      return null
    },
    verify_install_checksums: tracked('verify_install_checksums', 'verify:progress', verify),
    running_client_operation: () => clone(operations.at(-1) ?? null),
    kept_download: (a) => {
      arg('kept_download', a, 'clientDir', 'any', false)
      const size = state.manifest.size ?? 0
      return state.kept > 0 && state.kept < size && !state.downloading ? { downloaded: state.kept, total: size, version: state.manifest.version } : null
    },
    load_wine_settings: () => {
      const w = state.wine
      if (!w) return null
      const s = state.settings
      const wine = s.wine_path ? checkWine(s.wine_path) : w.found[0] ? { path: w.found[0].path } : { error: NO_WINE }
      const prefix = s.wine_prefix ? checkPrefix(s.wine_prefix) : { path: w.defaultPrefix }
      return {
        default_prefix: w.defaultPrefix,
        found: w.found,
        prefix: prefix.path ?? null,
        prefix_error: prefix.error ?? null,
        wine: wine.path ?? null,
        wine_error: wine.error ?? null,
        wine_path: s.wine_path ?? null,
        wine_prefix: s.wine_prefix ?? null
      }
    },
    save_wine_path: (a) => saveWine('save_wine_path', a, 'winePath', 'wine_path', checkWine),
    save_wine_prefix: (a) => saveWine('save_wine_prefix', a, 'winePrefix', 'wine_prefix', checkPrefix),

    'plugin:event|listen': (a) => {
      const id = nextId++
      listeners.set(id, { event: a.event, handler: a.handler })
      return id
    },
    'plugin:event|unlisten': (a) => {
      listeners.delete(a.eventId)
      return null
    },
    'plugin:opener|open_url': (a) => {
      if (!/^(https?:\/\/|mailto:|tel:)/.test(String(a.url))) throw `Not allowed to open url ${a.url}`
      fake.opened.push(a.url)
      return null
    },
    'plugin:dialog|message': async (a) => {
      fake.messages.push({ message: a.message, title: a.title, kind: a.kind })
      await step()
      return 'Ok'
    },
    'plugin:dialog|open': (a) => (a?.options?.directory === false ? state.pickFile : state.pickFolder),
    'plugin:app|version': () => state.appVersion,
    'plugin:process|restart': () => {
      state.restarted = true
      return new Promise(() => {})
    },
    'plugin:process|exit': () => {
      state.exitRequested = true
      return new Promise(() => {})
    },
    'plugin:resources|close': (a) => {
      resources.delete(a.rid)
      return null
    },
    'plugin:updater|check': async () => {
      await step()
      const u = state.launcherUpdate
      if (!u) return null
      if (u.checkError) throw u.checkError
      const rid = nextId++
      resources.set(rid, u)
      const rawJson = { version: u.version, notes: u.notes ?? '', pub_date: '2026-01-01T00:00:00Z' }
      const record = { rid, currentVersion: state.appVersion, version: u.version, date: rawJson.pub_date, body: rawJson.notes, rawJson }
      if (u.installerKind) Object.assign(record, { download_url: u.downloadUrl ?? null, installable: false, installer_kind: u.installerKind })
      return record
    },
    'plugin:updater|download_and_install': async (a) => {
      const u = resources.get(a.rid)
      if (!u) throw 'resource id invalid'
      if (u.installerKind) throw "this launcher does not install its own updates: the system's package manager does"
      const channelId = Number(String(a.onEvent).replace('__CHANNEL__:', ''))
      const send = (message) => later(() => callbacks.get(channelId)?.(clone(message)))
      const size = u.size ?? 3 * 1048576
      const chunks = u.chunks ?? 5
      await step()
      send({ event: 'Started', data: { contentLength: u.contentLength === undefined ? size : u.contentLength } })
      for (let i = 0; i < chunks; i++) {
        send({ event: 'Progress', data: { chunkLength: Math.ceil(size / chunks) } })
        await step()
      }
      send({ event: 'Finished' })
      await step()
      const error = Array.isArray(u.downloadError) ? u.downloadError.shift() : u.downloadError
      if (error) throw error
      state.installedUpdates.push(u.version)
      return null
    }
  }

  const shellGroups = new Set(['event', 'opener', 'dialog', 'app', 'process', 'resources', 'updater', 'window', 'webview', 'path', 'image', 'menu', 'tray'])

  async function dispatch(cmd, args) {
    if (typeof state.fail[cmd] === 'string') throw state.fail[cmd]
    if (state.hang.includes(cmd)) return new Promise(() => {})
    const handler = commands[cmd]
    if (handler) return handler(args)
    const m = /^plugin:([^|]+)\|/.exec(cmd)
    if (m) throw shellGroups.has(m[1]) ? `Command ${cmd} not allowed by ACL` : `plugin ${m[1]} not found`
    throw `Command ${cmd} not found`
  }

  // Started by an earlier page that is gone now: nobody waits for its answer.
  if (options.runningDownload) {
    commands.download_client({ manifestUrl: 'https://download.example/data/latest.json', targetDir: state.settings.install_path })
  }

  window.__VALDREN_IPC__ = {
    invoke(cmd, args = {}) {
      // The real bridge serialises the arguments; a Channel becomes its "__CHANNEL__:id" text.
      const wire = clone(args ?? {})
      fake.calls.push({ cmd, args: wire })
      return new Promise((resolve, reject) => {
        later(async () => {
          try {
            const result = await dispatch(cmd, wire)
            later(() => resolve(result === undefined ? null : clone(result)))
          } catch (err) {
            later(() => reject(err instanceof Error ? err.message : err))
          }
        })
      })
    },
    transformCallback(fn) {
      const id = nextId++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    }
  }
}

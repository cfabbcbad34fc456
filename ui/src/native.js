// The page's one door to the launcher's native side. Everything else in the page calls these
// functions and never touches the transport.
//
// The shell injects `window.__VALDREN_IPC__` before any page script runs:
//   invoke(cmd, args)            -> Promise settling with the answer, rejecting with the error text
//   transformCallback(fn, once)  -> numeric id the native side uses to call `fn` back
//   unregisterCallback(id)
// Browser tests inject a stand-in with the same three members.

function ipc() {
  const bridge = window.__VALDREN_IPC__
  if (!bridge) throw new Error('A natív híd nem érhető el.')
  return bridge
}

export function invoke(cmd, args = {}) {
  try {
    return ipc().invoke(cmd, args)
  } catch (err) {
    return Promise.reject(String(err && err.message ? err.message : err))
  }
}

// Resolves to an unlisten function. Subscribe before starting the command that emits.
export async function listen(event, handler) {
  const callbackId = ipc().transformCallback(handler)
  let eventId
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId })
  } catch (err) {
    ipc().unregisterCallback(callbackId)
    throw err
  }
  return () => {
    ipc().unregisterCallback(callbackId)
    return invoke('plugin:event|unlisten', { event, eventId }).catch(() => {})
  }
}

// A stream of messages from one long native operation (the launcher update's download progress).
export class Channel {
  constructor(onmessage = () => {}) {
    this.onmessage = onmessage
    this.id = ipc().transformCallback((message) => this.onmessage(message))
  }

  close() {
    ipc().unregisterCallback(this.id)
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`
  }
}

export const message = (text, { title, kind, okLabel } = {}) =>
  invoke('plugin:dialog|message', { message: String(text), title, kind, okButtonLabel: okLabel })

// Resolves to the chosen folder, or null when the player cancels.
export const pickFolder = (title, defaultPath) =>
  invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title, ...(defaultPath ? { defaultPath } : {}) } })

// Resolves to the chosen file, or null when the player cancels.
export const pickFile = (title) =>
  invoke('plugin:dialog|open', { options: { directory: false, multiple: false, title } })

export const openUrl = (url) => invoke('plugin:opener|open_url', { url, with: undefined })

export const appVersion = () => invoke('plugin:app|version')

export const exitApp = (code = 0) => invoke('plugin:process|exit', { code })

export const relaunch = () => invoke('plugin:process|restart')

// Resolves to the update record ({rid, currentVersion, version, date, body, rawJson}) or null.
export const checkLauncherUpdate = () => invoke('plugin:updater|check')

export function downloadAndInstallUpdate(rid, onProgress) {
  const channel = new Channel(onProgress)
  return invoke('plugin:updater|download_and_install', { rid, onEvent: channel }).finally(() => channel.close())
}

export const closeResource = (rid) => invoke('plugin:resources|close', { rid })

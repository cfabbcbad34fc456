// The launcher's own native commands, one function each: the only place in the page that spells their
// names and argument keys. Each returns the command's answer as a promise that rejects with the
// error text. The shell's own operations (message box, folder picker, ...) are in native.js.
import { invoke } from './native.js'
import { CHECKSUM_URL, MANIFEST_URL } from './api.js'

export const DOWNLOAD_EVENT = 'client:progress'
export const VERIFY_EVENT = 'client:checksum_progress'

export const hasFlag = (name) => invoke('has_flag', { name })

export const setFlag = (name) => invoke('set_flag', { name })

export const hasUnreadNews = (latestNewsId) => invoke('has_unread_news', { latestNewsId })

export const setLastSeenNewsId = (newsId) => invoke('set_last_seen_news_id', { newsId })

// Resolves to { install_path: string or null }.
export const loadInstallPath = () => invoke('load_install_path')

export const saveInstallPath = (installPath) => invoke('save_install_path', { installPath })

// The folder proposed before the player chose one: the system's own default (a string).
export const defaultInstallPath = () => invoke('default_install_path')

export const canWriteDir = (path) => invoke('can_write_dir', { path })

export const openInstallDir = (folderName) => invoke('open_install_dir', { folderName })

// Resolves to { installed: boolean }.
export const isClientInstalled = (clientDir) => invoke('is_client_installed', { clientDir })

// Resolves to { has_update, installed_version, ... } for the client in `clientDir` (false: none stored).
export const checkClientUpdate = (clientDir) => invoke('check_client_update', { manifestUrl: MANIFEST_URL, clientDir })

// Reports on DOWNLOAD_EVENT; subscribe before calling.
export const downloadClient = (targetDir) =>
  invoke('download_client', { manifestUrl: MANIFEST_URL, targetDir, eventName: DOWNLOAD_EVENT })

// Reports on VERIFY_EVENT; subscribe before calling.
export const verifyInstallChecksums = (installPath) =>
  invoke('verify_install_checksums', { checksumJsonUrl: CHECKSUM_URL, installPath, eventName: VERIFY_EVENT })

export const uninstallClient = (deleteUserData) => invoke('uninstall_client', { deleteUserData })

// Stops the running download_client at once; resolves to { cancelled: whether one was running }. The
// run then answers { success: false, error: CANCELLED_TEXT } and keeps what it fetched for the next one.
export const cancelDownload = () => invoke('cancel_download', {})
export const CANCELLED_TEXT = 'A letoltest megszakitottad.'

// What a cut or stopped download left in `clientDir`: null, or { downloaded, total, version }.
export const keptDownload = (clientDir) => invoke('kept_download', { clientDir })

// The client operation running now, which an earlier page started: null, or { command, event, last }
// with its last event payload (null before the first).
export const runningClientOperation = () => invoke('running_client_operation', {})

// Resolves to { download_limit_mbps: number or null }.
export const loadDownloadLimit = () => invoke('load_download_limit', {})
// `limitMbps`: MB/s above 0, or null for no limit; the next download keeps to it.
export const saveDownloadLimit = (limitMbps) => invoke('save_download_limit', { limitMbps })

// Where the game starts through Wine (Linux): resolves to null where it starts without Wine, else to
// { wine, wine_error, found: [{ name, path, source: 'system' | 'lutris' }], wine_path, prefix,
//   prefix_error, default_prefix, wine_prefix }.
export const loadWineSettings = () => invoke('load_wine_settings', {})
// `winePath`: the chosen Wine program, or null for the one on the search path.
export const saveWinePath = (winePath) => invoke('save_wine_path', { winePath })
// `winePrefix`: the chosen prefix folder, or null for the launcher's own.
export const saveWinePrefix = (winePrefix) => invoke('save_wine_prefix', { winePrefix })

// Shows the folder of the launcher's log files in the file manager (created first when missing).
export const openLogFolder = () => invoke('open_log_folder', {})

// Keeps a failure sentence the page shows the player in the launcher's log; never rejects.
export const logPageFailure = (text) => invoke('log_page_failure', { text: String(text) }).catch(() => {})

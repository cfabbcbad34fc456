// The install folder proposed for a folder the player picked: the picked folder with "Valdren" inside.

import { defaultInstallPath } from '../commands.js'

export const INSTALL_FOLDER_NAME = 'Valdren'

// A picked POSIX path (the Linux build) gets "/" so the result is a real subfolder there; every Windows
// path (drive letter or UNC, whichever separators it uses) gets "\".
function separatorFor(path) {
  return path.startsWith('/') && !path.includes('\\') ? '/' : '\\'
}

export function proposeInstallFolder(picked) {
  const path = String(picked)
  return path.replace(/[\\/]+$/, '') + separatorFor(path) + INSTALL_FOLDER_NAME
}

// Where the folder picker opens for an install folder: in the folder that holds it, so that picking
// the folder shown proposes the same install folder again. Windows' drive roots keep their "\".
export function pickerStartFolder(installFolder) {
  const path = String(installFolder ?? '').replace(/[\\/]+$/, '')
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  if (cut < 0) return undefined
  const parent = path.slice(0, cut)
  if (parent === '') return '/'
  return /^[A-Za-z]:$/.test(parent) ? `${parent}\\` : parent
}

// The folder a first install goes to: the native side's proposal, else the Windows default.
export const DEFAULT_INSTALL_PATH = 'C:\\Valdren'
export const proposedInstallPath = () => defaultInstallPath().catch(() => DEFAULT_INSTALL_PATH)

// The install folder proposed for a folder the player picked: the picked folder with "Valdren" inside.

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

import { playerText, shown } from './failures.js'

// How the player updates a launcher that does not install its own updates (the Linux build): the
// check's record says so with `installable` false, names the launcher's installer kind and the address
// of the package the feed offers for this system.

// The record of a launcher that installs its updates itself (Windows) gives nothing here.
export function manualUpdate(update) {
  if (!update || update.installable !== false) return null
  const kind = update.installer_kind === 'deb' ? 'deb' : 'unknown'
  const url = typeof update.download_url === 'string' && /^https?:\/\//i.test(update.download_url) ? update.download_url : null
  return { kind, url, command: kind === 'deb' ? debInstallCommand(url) : null }
}

// apt installs a package file only when its name carries a folder part, so "./" goes before the name.
function debInstallCommand(url) {
  let name = ''
  if (url) {
    try {
      const last = new URL(url).pathname.split('/').pop()
      name = decodeURIComponent(last)
    } catch {
      name = ''
    }
  }
  // A name that is not a plain package file name (spaces, quotes, another ending) is not put on a
  // command line the player may copy into a terminal.
  if (!/^[A-Za-z0-9][A-Za-z0-9._+~-]*\.deb$/.test(name)) name = 'valdren-launcher.deb'
  return `sudo apt install ./${name}`
}

// Why the launcher's own update did not install, for the update screen: a signature that does not hold
// (the file is not the publisher's), a file that is no installer, a server's refusal, else the
// download's own failure. Said once, and kept in the log.
const UPDATE_RULES = [
  [
    /^the update(?:'s)? signature|^the update was signed|^the `signature` field/,
    () => 'A letöltött frissítés aláírása nem érvényes, ezért a launcher nem telepítette. Ha újra így történik, szólj a közösség üzemeltetőinek.'
  ],
  [/^invalid updater binary format/, () => 'A letöltött fájl nem a launcher telepítője, ezért a launcher nem indította el.'],
  [/^Download request failed with status: (\d{3})/, (m) => `A frissítés szervere hibát jelzett (HTTP ${m[1]}).`]
]

export function updateFailureText(native) {
  const text = String(native ?? '').trim()
  let reason = null
  for (const [pattern, sentence] of UPDATE_RULES) {
    const match = pattern.exec(text)
    if (match) {
      reason = sentence(match)
      break
    }
  }
  return shown(`A frissítés nem sikerült. ${reason ?? playerText(text)}`)
}

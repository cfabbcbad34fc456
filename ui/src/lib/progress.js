// Texts and figures of the Home view's progress panels and banner.

export const BYTES_PER_MB = 1048576

const finite = (value) => {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

const megabytes = (bytes) => (finite(bytes) / BYTES_PER_MB).toFixed(1)

// label is "Letöltés" for a first install and "Frissítés" for an update. An update or repair that
// fetches only the changed files also names the whole package it spares the player.
export function downloadProgress(label, { downloaded, total, percent, package_size: whole }) {
  const spared = finite(whole) > finite(total) ? `, a teljes ${megabytes(whole)} MB-os csomag helyett` : ''
  return {
    percent: finite(percent),
    text: `${label}... (${megabytes(downloaded)} MB / ${megabytes(total)} MB${spared})`
  }
}

export function extractProgress({ percent }) {
  return { percent: finite(percent), text: `Kicsomagolás... (${Math.floor(finite(percent))}%)` }
}

export function verifyProgress({ checked, total, percent }) {
  return { text: `Fájlok ellenőrzése... (${checked}/${total})`, percent: Math.round(finite(percent)) }
}

export function randomBannerNumber(random = Math.random) {
  return Math.min(6, Math.max(1, Math.floor(random() * 6) + 1))
}

// A CSS url() for an address that came from a server: quoted and escaped so that it cannot end
// the declaration or add rules of its own.
export function cssUrl(address) {
  const escaped = String(address).replace(/[\\"\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)
  return `url("${escaped}")`
}

// The line under "Javítás": what the verification's result found wrong. A result that did not come
// still says that something was.
export function repairFound(result) {
  const count = (list) => (Array.isArray(list) ? list.length : 0)
  const parts = []
  if (count(result?.mismatched)) parts.push(`${count(result.mismatched)} sérült`)
  if (count(result?.missing)) parts.push(`${count(result.missing)} hiányzó`)
  if (!parts.length) return 'Az ellenőrzés sérült vagy hiányzó fájlokat talált.'
  return `Az ellenőrzés ${parts.join(' és ')} fájlt talált.`
}

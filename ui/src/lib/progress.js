// Texts and figures of the Home view's progress panels and banner.

import { formatNumber, megabytes, speedText } from './numbers.js'

const finite = (value) => {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

// label is "Letöltés" for a first install and "Frissítés" for an update. An update or repair that
// fetches only the changed files also names the whole package it spares the player. A server that
// announced no length leaves only the bytes so far, and a bar that cannot say how far it is.
export function downloadProgress(label, { downloaded, total, percent, package_size: whole }) {
  if (!(finite(total) > 0)) return { percent: null, text: `${label}... (${megabytes(downloaded)} MB)`, valueText: `${megabytes(downloaded)} MB` }
  const spared = finite(whole) > finite(total) ? `, a teljes ${megabytes(whole)} MB-os csomag helyett` : ''
  const shown = Math.min(100, Math.max(0, finite(percent)))
  return {
    percent: shown,
    text: `${label}... (${megabytes(downloaded)} MB / ${megabytes(total)} MB${spared})`,
    // What a screen reader says for the bar: the share and the bytes, without the sentence around them.
    valueText: `${formatNumber(Math.floor(shown))} % – ${megabytes(downloaded)} MB / ${megabytes(total)} MB`
  }
}

// A transfer's rate over its last few seconds, not since its start, and the time it has left. A figure
// comes only once the window holds a steady stretch; a transfer that counts from zero again (an update
// that fell back to the whole package) starts a new window.
export class RateMeter {
  constructor({ windowMs = 5000, steadyMs = 2000 } = {}) {
    this.windowMs = windowMs
    this.steadyMs = steadyMs
    this.samples = []
  }

  add(now, downloaded, total) {
    const bytes = finite(downloaded)
    const last = this.samples[this.samples.length - 1]
    if (last && bytes < last.bytes) this.samples = []
    this.samples.push({ now, bytes, total: finite(total) })
    while (this.samples.length > 2 && now - this.samples[1].now >= this.windowMs) this.samples.shift()
  }

  // { rate: bytes per second, secondsLeft } or null: too early, or nothing came for a whole window.
  figure(now) {
    const first = this.samples[0]
    const last = this.samples[this.samples.length - 1]
    if (!first || now - last.now >= this.windowMs) return null
    const span = (now - first.now) / 1000
    if (span * 1000 < this.steadyMs || last.bytes <= first.bytes) return null
    const rate = (last.bytes - first.bytes) / span
    if (!(last.total > 0)) return { rate, secondsLeft: Infinity }
    const left = Math.max(0, last.total - last.bytes)
    return { rate, secondsLeft: left / rate }
  }
}

function timeLeftText(seconds) {
  if (seconds < 60) return 'még kevesebb mint 1 perc'
  const minutes = Math.round(seconds / 60)
  if (minutes < 60) return `még kb. ${minutes} perc`
  const hours = Math.floor(minutes / 60)
  const rest = minutes % 60
  return rest ? `még kb. ${hours} óra ${rest} perc` : `még kb. ${hours} óra`
}

// "12,4 MB/s · még kb. 3 perc"; empty without a steady figure. Without a known length there is no
// time left to tell, only the speed.
export function rateText(figure) {
  if (!figure || !Number.isFinite(figure.rate) || figure.rate <= 0) return ''
  if (!Number.isFinite(figure.secondsLeft)) return speedText(figure.rate)
  return `${speedText(figure.rate)} · ${timeLeftText(figure.secondsLeft)}`
}

export function extractProgress({ percent }) {
  return { percent: finite(percent), text: `Kicsomagolás... (${Math.floor(finite(percent))}%)` }
}

// Said once a verification goes by the list its files last passed with, before the game starts: the
// download server could not be reached.
export const OFFLINE_START = 'A letöltőszerver nem érhető el, ezért a játék a legutóbb sikeresen ellenőrzött fájllista alapján indul.'

export function offlineStart(event) {
  return event?.offline === true ? OFFLINE_START : false
}

export function verifyProgress({ checked, total, percent }) {
  return { text: `Fájlok ellenőrzése... (${formatNumber(checked)}/${formatNumber(total)})`, percent: Math.round(finite(percent)) }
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

// Numbers as a Hungarian reader writes them: a decimal comma, and from five digits on a space
// between thousands.
// Every figure the page shows goes through here, so that a size, a speed and a count read alike.

export const BYTES_PER_KB = 1024
export const BYTES_PER_MB = 1048576

const formats = new Map()

function formatter(digits, upTo, grouping) {
  const key = `${digits}:${upTo}:${grouping}`
  if (!formats.has(key)) {
    formats.set(
      key,
      new Intl.NumberFormat('hu-HU', { minimumFractionDigits: digits, maximumFractionDigits: upTo, useGrouping: grouping ? 'auto' : false })
    )
  }
  return formats.get(key)
}

const finite = (value) => {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

// `digits` decimals at least and `upTo` at most ("12,5"); thousands grouped unless `grouping` is
// false ("12 045").
export function formatNumber(value, { digits = 0, upTo = digits, grouping = true } = {}) {
  return formatter(digits, Math.max(digits, upTo), grouping).format(finite(value))
}

// A figure as it came, with all the decimals it has (up to six): "73,2", "12 045". Anything but a
// number is shown as it is.
export function formatCount(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return String(value ?? '')
  const n = value
  const decimals = Number.isInteger(n) ? 0 : Math.min(6, (String(n).split('.')[1] ?? '').length || 6)
  return formatter(decimals, decimals, true).format(n)
}

// Bytes in megabytes with one decimal, without the unit: "12,5".
export const megabytes = (bytes) => formatNumber(finite(bytes) / BYTES_PER_MB, { digits: 1 })

// "12,5 MB".
export const sizeText = (bytes) => `${megabytes(bytes)} MB`

// A rate in bytes per second: "1,5 MB/s"; below a megabyte per second "512 KB/s", which would
// otherwise read "0,0 MB/s".
export function speedText(bytesPerSecond) {
  const n = finite(bytesPerSecond)
  if (Math.round(n / BYTES_PER_KB) < 1024) return `${formatNumber(n / BYTES_PER_KB)} KB/s`
  return `${formatNumber(n / BYTES_PER_MB, { digits: 1 })} MB/s`
}

// A number the player typed: a decimal comma or point, blanks (a thousands space) ignored. NaN for
// anything else, so that "1,5" and "1.5" are 1.5 but "1,5,0" or "5 MB" are no number.
export function parseNumber(text) {
  if (typeof text === 'number') return text
  if (typeof text !== 'string') return NaN
  const compact = text.replace(/[\s\u00a0\u202f]/g, '').replace(',', '.')
  if (!/^[+-]?(?:\d+\.?\d*|\.\d+)$/.test(compact)) return NaN
  return Number(compact)
}

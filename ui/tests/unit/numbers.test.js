import { describe, expect, it } from 'vitest'
import { formatCount, formatNumber, megabytes, parseNumber, sizeText, speedText } from '../../src/lib/numbers.js'

// Intl writes a no-break space between thousands.
const nb = (text) => text.replace(/ /g, '\u00a0')

describe('Hungarian figures', () => {
  it.each([
    [formatNumber(1.5, { digits: 1 }), '1,5'],
    [formatNumber(0.04, { digits: 1 }), '0,0'],
    [formatNumber(12045), nb('12 045')],
    [formatNumber(1234), '1234'], // four digits stay together in Hungarian
    [formatNumber(10000, { grouping: false }), '10000'],
    [formatNumber(1.25, { upTo: 2 }), '1,25'],
    [formatNumber(2, { upTo: 2 }), '2'],
    [formatNumber('x', { digits: 1 }), '0,0'],
    [megabytes(13107200), '12,5'],
    [sizeText(870318080), '830,0 MB'],
    [sizeText(undefined), '0,0 MB']
  ])('%j is %j', (shown, expected) => {
    expect(shown).toBe(expected)
  })

  it.each([
    [0, '0 KB/s'],
    [51200, '50 KB/s'],
    [1048063, '1023 KB/s'],
    [1048575, '1,0 MB/s'], // never "1024 KB/s"
    [1048576, '1,0 MB/s'],
    [1.55 * 1048576, '1,6 MB/s'],
    [NaN, '0 KB/s']
  ])('speed %s B/s reads %j', (rate, text) => {
    expect(speedText(rate)).toBe(text)
  })

  it.each([
    [73.2, '73,2'],
    [73.25, '73,25'],
    [1204, '1204'],
    [12045.5, nb('12 045,5')],
    [0, '0'],
    [-3, '-3'],
    ['n/a', 'n/a'],
    [null, '']
  ])('a statistic %j shows as %j', (value, text) => {
    expect(formatCount(value)).toBe(text)
  })
})

describe('numbers the player types', () => {
  it.each([
    ['1,5', 1.5],
    ['1.5', 1.5],
    [' 2 ', 2],
    ['10\u00a0000', 10000],
    [',5', 0.5],
    ['5,', 5],
    [3, 3],
    ['', NaN],
    ['1,5,0', NaN],
    ['1.5.0', NaN],
    ['5 MB', NaN],
    ['1e3', NaN],
    [null, NaN]
  ])('%j is %s', (text, value) => {
    expect(parseNumber(text)).toBe(value)
  })
})

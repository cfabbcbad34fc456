import { describe, expect, it } from 'vitest'
import { cssUrl, downloadProgress, extractProgress, randomBannerNumber, verifyProgress } from '../../src/lib/progress.js'

describe('download panel texts', () => {
  it.each([
    ['Letöltés', { downloaded: 13107200, total: 870318080, percent: 1.506 }, 'Letöltés... (12.5 MB / 830.0 MB)', 1.506],
    ['Frissítés', { downloaded: 13107200, total: 870318080, percent: 1.506 }, 'Frissítés... (12.5 MB / 830.0 MB)', 1.506],
    ['Letöltés', { downloaded: 0, total: 0, percent: 0 }, 'Letöltés... (0.0 MB / 0.0 MB)', 0],
    ['Letöltés', { downloaded: 1500000, total: 0, percent: 0 }, 'Letöltés... (1.4 MB / 0.0 MB)', 0],
    ['Letöltés', { downloaded: 104857, total: 1048576, percent: 9.99 }, 'Letöltés... (0.1 MB / 1.0 MB)', 9.99],
    ['Letöltés', { downloaded: 870318080, total: 870318080, percent: 100 }, 'Letöltés... (830.0 MB / 830.0 MB)', 100],
    [
      'Frissítés',
      { downloaded: 1048576, total: 12582912, package_size: 870318080, percent: 8.3 },
      'Frissítés... (1.0 MB / 12.0 MB, a teljes 830.0 MB-os csomag helyett)',
      8.3
    ],
    ['Frissítés', { downloaded: 0, total: 1048576, package_size: 1048576, percent: 0 }, 'Frissítés... (0.0 MB / 1.0 MB)', 0],
    ['Frissítés', { downloaded: 0, total: 1048576, package_size: 'x', percent: 0 }, 'Frissítés... (0.0 MB / 1.0 MB)', 0]
  ])('%s %j', (label, event, text, percent) => {
    expect(downloadProgress(label, event)).toEqual({ percent, text })
  })

  it.each([
    [99.9, 'Kicsomagolás... (99%)'],
    [0.5, 'Kicsomagolás... (0%)'],
    [100, 'Kicsomagolás... (100%)'],
    [33.333, 'Kicsomagolás... (33%)']
  ])('extract at %s %%', (percent, text) => {
    expect(extractProgress({ percent })).toEqual({ percent, text })
  })

  it('shows zero for a payload without numbers', () => {
    expect(downloadProgress('Letöltés', {})).toEqual({ percent: 0, text: 'Letöltés... (0.0 MB / 0.0 MB)' })
    expect(extractProgress({})).toEqual({ percent: 0, text: 'Kicsomagolás... (0%)' })
  })
})

describe('verification panel', () => {
  it.each([
    [{ checked: 1, total: 3, percent: 33.333 }, 'Fájlok ellenőrzése... (1/3)', 33],
    [{ checked: 2, total: 3, percent: 66.667 }, 'Fájlok ellenőrzése... (2/3)', 67],
    [{ checked: 1, total: 8, percent: 12.5 }, 'Fájlok ellenőrzése... (1/8)', 13],
    [{ checked: 3, total: 3, percent: 100 }, 'Fájlok ellenőrzése... (3/3)', 100]
  ])('%j', (event, text, percent) => {
    expect(verifyProgress(event)).toEqual({ text, percent })
  })
})

describe('random banner', () => {
  it.each([
    [0, 1],
    [0.1666, 1],
    [0.1667, 2],
    [0.5, 4],
    [0.8334, 6],
    [0.9999999, 6],
    [1, 6],
    [-0.1, 1]
  ])('random %s gives banner %s', (random, n) => {
    expect(randomBannerNumber(() => random)).toBe(n)
  })

  it('covers 1 to 6 with the real generator', () => {
    const seen = new Set(Array.from({ length: 600 }, () => randomBannerNumber()))
    expect([...seen].sort()).toEqual([1, 2, 3, 4, 5, 6])
  })
})

describe('cssUrl', () => {
  it.each([
    ['/banner/3.webp', 'url("/banner/3.webp")'],
    ['https://cdn.example/a b.png', 'url("https://cdn.example/a b.png")'],
    ['x"); background: red; ("', 'url("x\\22 ); background: red; (\\22 ")'],
    ['a\\b\nc', 'url("a\\5c b\\a c")']
  ])('%j', (address, css) => {
    expect(cssUrl(address)).toBe(css)
  })
})

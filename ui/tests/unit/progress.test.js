import { describe, expect, it } from 'vitest'
import { cssUrl, downloadProgress, extractProgress, offlineStart, OFFLINE_START, randomBannerNumber, RateMeter, rateText, verifyProgress } from '../../src/lib/progress.js'

describe('download panel texts', () => {
  it.each([
    ['Letöltés', { downloaded: 13107200, total: 870318080, percent: 1.506 }, 'Letöltés... (12,5 MB / 830,0 MB)', 1.506, '1 % – 12,5 MB / 830,0 MB'],
    ['Frissítés', { downloaded: 13107200, total: 870318080, percent: 1.506 }, 'Frissítés... (12,5 MB / 830,0 MB)', 1.506, '1 % – 12,5 MB / 830,0 MB'],
    ['Letöltés', { downloaded: 104857, total: 1048576, percent: 9.99 }, 'Letöltés... (0,1 MB / 1,0 MB)', 9.99, '9 % – 0,1 MB / 1,0 MB'],
    ['Letöltés', { downloaded: 870318080, total: 870318080, percent: 100 }, 'Letöltés... (830,0 MB / 830,0 MB)', 100, '100 % – 830,0 MB / 830,0 MB'],
    ['Letöltés', { downloaded: 12884901888, total: 12884901888, percent: 100 }, 'Letöltés... (12\u00a0288,0 MB / 12\u00a0288,0 MB)', 100, '100 % – 12\u00a0288,0 MB / 12\u00a0288,0 MB'],
    // No length announced: the bytes so far, and a bar that cannot say how far.
    ['Letöltés', { downloaded: 0, total: 0, percent: 0 }, 'Letöltés... (0,0 MB)', null, '0,0 MB'],
    ['Letöltés', { downloaded: 2097152, total: 0, percent: 0 }, 'Letöltés... (2,0 MB)', null, '2,0 MB'],
    [
      'Frissítés',
      { downloaded: 1048576, total: 12582912, package_size: 870318080, percent: 8.3 },
      'Frissítés... (1,0 MB / 12,0 MB, a teljes 830,0 MB-os csomag helyett)',
      8.3,
      '8 % – 1,0 MB / 12,0 MB'
    ],
    ['Frissítés', { downloaded: 0, total: 1048576, package_size: 1048576, percent: 0 }, 'Frissítés... (0,0 MB / 1,0 MB)', 0, '0 % – 0,0 MB / 1,0 MB'],
    ['Frissítés', { downloaded: 0, total: 1048576, package_size: 'x', percent: 0 }, 'Frissítés... (0,0 MB / 1,0 MB)', 0, '0 % – 0,0 MB / 1,0 MB']
  ])('%s %j', (label, event, text, percent, valueText) => {
    expect(downloadProgress(label, event)).toEqual({ percent, text, valueText })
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
    expect(downloadProgress('Letöltés', {})).toEqual({ percent: null, text: 'Letöltés... (0,0 MB)', valueText: '0,0 MB' })
    expect(extractProgress({})).toEqual({ percent: 0, text: 'Kicsomagolás... (0%)' })
  })
})

describe('verification panel', () => {
  it.each([
    [{ checked: 1, total: 3, percent: 33.333 }, 'Fájlok ellenőrzése... (1/3)', 33],
    [{ checked: 2, total: 3, percent: 66.667 }, 'Fájlok ellenőrzése... (2/3)', 67],
    [{ checked: 1, total: 8, percent: 12.5 }, 'Fájlok ellenőrzése... (1/8)', 13],
    [{ checked: 3, total: 3, percent: 100 }, 'Fájlok ellenőrzése... (3/3)', 100],
    [{ checked: 12045, total: 20000, percent: 60.225 }, 'Fájlok ellenőrzése... (12\u00a0045/20\u00a0000)', 60]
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

describe('speed and time left', () => {
  const MB = 1048576
  // Events at `every` ms apart, each adding `step` bytes to a transfer of `total`.
  const feed = (meter, { from = 0, count, every, step, total, start = 0 }) => {
    for (let i = 0; i <= count; i++) meter.add(from + i * every, start + i * step, total)
    return from + count * every
  }

  it.each([
    ['a steady 2 MB/s, 2 minutes left', { count: 30, every: 100, step: 0.2 * MB, total: 246 * MB }, '2,0 MB/s · még kb. 2 perc'],
    ['12,4 MB/s with 2.2 GB left', { count: 50, every: 100, step: 1.24 * MB, total: 2300 * MB }, '12,4 MB/s · még kb. 3 perc'],
    ['0,5 MB/s, 2 GB left', { count: 40, every: 100, step: 0.05 * MB, total: 2050 * MB }, '512 KB/s · még kb. 1 óra 8 perc'],
    ['50 KB/s reads in KB/s', { count: 40, every: 100, step: 5 * 1024, total: 10 * MB }, '50 KB/s · még kb. 3 perc'],
    ['no length announced: the speed alone', { count: 30, every: 100, step: 0.2 * MB, total: 0 }, '2,0 MB/s'],
    ['almost done', { count: 30, every: 100, step: 1 * MB, total: 31 * MB }, '10,0 MB/s · még kevesebb mint 1 perc']
  ])('%s', (_, run, text) => {
    const meter = new RateMeter()
    const now = feed(meter, run)
    expect(rateText(meter.figure(now))).toBe(text)
  })

  it('shows nothing before a steady stretch, nor once the transfer stalls', () => {
    const meter = new RateMeter()
    const now = feed(meter, { count: 10, every: 100, step: MB, total: 100 * MB })
    expect(meter.figure(now)).toBeNull() // one second is too early
    const later = feed(meter, { from: now + 100, count: 20, every: 100, step: MB, total: 100 * MB, start: 11 * MB })
    expect(meter.figure(later)).not.toBeNull()
    expect(meter.figure(later + 5000)).toBeNull() // nothing came for a whole window
    expect(rateText(null)).toBe('')
  })

  it('follows the last seconds, not the average since the start', () => {
    const meter = new RateMeter()
    let now = feed(meter, { count: 100, every: 100, step: 0.1 * MB, total: 1000 * MB }) // 1 MB/s for 10 s
    now = feed(meter, { from: now + 100, count: 60, every: 100, step: 0.5 * MB, total: 1000 * MB, start: 10.1 * MB })
    expect(meter.figure(now).rate / MB).toBeCloseTo(5, 1)
  })

  it('starts over when the count goes back to zero', () => {
    const meter = new RateMeter()
    const now = feed(meter, { count: 50, every: 100, step: MB, total: 100 * MB })
    meter.add(now + 100, 0, 4000 * MB) // the whole package after an update in place gave up
    expect(meter.figure(now + 200)).toBeNull()
    const later = feed(meter, { from: now + 100, count: 30, every: 100, step: 0.3 * MB, total: 4000 * MB })
    expect(meter.figure(later).rate / MB).toBeCloseTo(3, 1)
  })
})

describe('a start without the download server', () => {
  it.each([
    [{ checked: 0, offline: true, percent: 0, total: 2, type: 'start' }, OFFLINE_START],
    [{ checked: 0, percent: 0, total: 2, type: 'start' }, false],
    [{ offline: 'true', type: 'start' }, false],
    [null, false]
  ])('%j', (event, text) => {
    expect(offlineStart(event)).toBe(text)
  })

  it('is one Hungarian sentence', () => {
    expect(OFFLINE_START).toMatch(/^[A-ZÁÉÍÓÖŐÚÜŰ][^.]*\.$/)
  })
})

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { assertAccessible } from './support/axe.js'
import { reply } from './support/fake-api.js'

const s = (date, players) => ({ date, players })
const NOT_FOUND = () => reply({ status: 404, raw: 'Not Found' })

// Local times without an offset, so the labels do not depend on the machine's time zone.
const GAP_BODY = {
  server: [s('2024-05-07T10:00:00', 5), s('2024-05-07T11:00:00', 7)],
  connect: [s('2024-05-07T11:00:00', 2)]
}

const xLabels = (page) => page.$$eval('.apexcharts-xaxis-label title', (els) => els.map((e) => e.textContent))
const yLabels = (page) => page.$$eval('.apexcharts-yaxis-label title', (els) => els.map((e) => e.textContent))
const cardStates = (page) =>
  page.$$eval('.col-lg-4 .card', (cards) =>
    cards.map((c) => ({
      number: c.querySelector('.fs-2.fw-bold')?.textContent.trim() ?? null,
      placeholder: !!c.querySelector('.placeholder-glow .placeholder.placeholder-lg.col-4'),
      label: c.querySelector('.text-secondary').textContent.trim()
    }))
  )
const chartLoaded = (page) => page.waitForSelector('.apexcharts-canvas')
const loadingDone = (page) => page.waitForFunction(() => !document.querySelector('.card-body .placeholder.col-12'))
const chartFonts = (page) =>
  page.$$eval('.apexcharts-canvas text, .apexcharts-legend-text, .apexcharts-tooltip, .chart-tooltip', (els) => [
    ...new Set(els.map((e) => getComputedStyle(e).fontFamily))
  ])
const noDataText = (page) => page.$$eval('.apexcharts-canvas text', (els) => els.map((e) => e.textContent).filter((t) => t.includes('Nincs')))

// Hovers the plot area at a fraction of its width and returns the custom tooltip's texts.
async function tooltipAt(page, fraction) {
  const box = await page.$eval('.apexcharts-grid', (e) => {
    const r = e.getBoundingClientRect()
    return { x: r.x, y: r.y, w: r.width, h: r.height }
  })
  await page.mouse.move(box.x + box.w * fraction, box.y + box.h / 2)
  await page.waitForSelector('.apexcharts-tooltip .chart-tooltip')
  return page.$eval('.apexcharts-tooltip .chart-tooltip', (t) => ({
    title: t.querySelector('.chart-tooltip-title').textContent,
    rows: [...t.querySelectorAll('.chart-tooltip-row')].map((r) => `${r.querySelector('.chart-tooltip-name').textContent} ${r.querySelector('b').textContent}`)
  }))
}

function gate() {
  let open
  const opened = new Promise((resolve) => (open = resolve))
  return { open, opened }
}

describe('Statistics view', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  it('falls back from /chart/day to /chart after a 404 and draws both series with their gap', async () => {
    const app = await openApp(browser, {
      path: '/chart',
      api: { '/chart/day': NOT_FOUND(), '/chart': GAP_BODY, '/playeraverage': 45.5 }
    })
    const { page, api } = app
    try {
      await chartLoaded(page)
      await loadingDone(page)
      assert.equal(api.count('/chart/day'), 1)
      assert.equal(api.count('/chart'), 1)
      assert.deepEqual(await xLabels(page), ['10:00', '11:00'])
      await assertAccessible(page, 'the Statistics view')
      for (const label of await yLabels(page)) assert.match(label, /^\d+$/)
      assert.deepEqual(await cardStates(page), [
        { number: '12', placeholder: false, label: 'jelenleg online' },
        { number: '30', placeholder: false, label: 'mai csúcs' },
        { number: '45,5', placeholder: false, label: '24 órás átlag' }
      ])
      assert.equal(await page.$eval('.chart-header .card-title', (e) => e.textContent.trim()), 'Elmúlt 24 óra')
      assert.deepEqual(
        await page.$$eval('.chart-range-button', (els) => els.map((e) => [e.textContent.trim(), e.classList.contains('active'), e.disabled])),
        [
          ['24 óra', true, false],
          ['7 nap', false, false],
          ['1 hónap', false, false]
        ]
      )
      assert.deepEqual(await page.$$eval('.apexcharts-legend-text', (els) => els.map((e) => e.textContent)), ['Játékszerver', 'Connect szerver'])

      assert.deepEqual(await tooltipAt(page, 0.02), { title: '10:00', rows: ['Játékszerver: 5 játékos', 'Connect szerver: 0 játékos'] })
      assert.deepEqual(await tooltipAt(page, 0.98), { title: '11:00', rows: ['Játékszerver: 7 játékos', 'Connect szerver: 2 játékos'] })
      // The chart's texts are in the page's one font, like every other text.
      assert.deepEqual(await chartFonts(page), ['"Roboto Condensed", sans-serif'])
      await screenshot(page, 'chart-day')

      // In high contrast the selected range still stands out and the axis labels take the text colour.
      await page.emulateMedia({ forcedColors: 'active' })
      const contrast = await page.evaluate(() => {
        const backs = [...document.querySelectorAll('.chart-range-button')].map((e) => getComputedStyle(e).backgroundColor)
        const label = document.querySelector('.apexcharts-xaxis-label')
        return { selectedApart: backs[0] !== backs[1] && backs[1] === backs[2], labelFill: getComputedStyle(label).fill, text: getComputedStyle(document.body).color }
      })
      assert.equal(contrast.selectedApart, true)
      assert.equal(contrast.labelFill, contrast.text)
      await screenshot(page, 'chart-day-forced-colors')
      await page.emulateMedia({ forcedColors: 'none' })
      assert.ok(!page.consoleMessages.some((m) => m.startsWith('pageerror')), page.consoleMessages.join('\n'))
    } finally {
      await app.close()
    }
  })

  it('a 404 on /chart/week is a failure: no fallback, said with a retry, and no placeholders left glowing', async () => {
    const app = await openApp(browser, { path: '/chart', api: { '/chart/day': GAP_BODY, '/chart/week': NOT_FOUND() } })
    const { page, api } = app
    try {
      await chartLoaded(page)
      await page.click('.chart-range-button:text-is("7 nap")')
      await api.waitFor('/chart/week')
      await loadingDone(page)
      await page.getByText('A statisztika betöltése nem sikerült. A közösségi szerver hibát jelzett (HTTP 404).').waitFor()
      assert.equal(api.count('/chart'), 0)
      assert.deepEqual(
        (await cardStates(page)).map((c) => [c.placeholder, c.number]),
        [
          [false, 'N/A'],
          [false, 'N/A'],
          [false, 'N/A']
        ]
      )
      assert.equal(await page.$eval('.chart-header .card-title', (e) => e.textContent.trim()), 'Elmúlt 7 nap')
      await screenshot(page, 'chart-week-failed')
    } finally {
      await app.close()
    }
  })

  it('a bare array is the game-server series alone', async () => {
    const app = await openApp(browser, {
      path: '/chart',
      api: { '/chart/day': [s('2024-05-07T10:00:00', 3), s('2024-05-07T11:00:00', '4'), s('2024-05-07T12:00:00', 6)] }
    })
    const { page } = app
    try {
      await chartLoaded(page)
      assert.deepEqual(await xLabels(page), ['10:00', '11:00', '12:00'])
      const areas = await page.$$eval('.apexcharts-series', (groups) =>
        groups.map((g) => ({ name: g.getAttribute('seriesName'), drawn: [...g.querySelectorAll('path.apexcharts-area')].some((p) => /[CL]/.test(p.getAttribute('d') || '')) }))
      )
      assert.deepEqual(areas.map((a) => a.drawn), [true, false])
      assert.deepEqual((await tooltipAt(page, 0.5)).rows, ['Játékszerver: 4 játékos', 'Connect szerver: 0 játékos'])
    } finally {
      await app.close()
    }
  })

  for (const [name, peak] of [
    ['answers 500', reply({ status: 500, raw: 'Internal Server Error' })],
    ['answers text', reply({ raw: 'abc' })],
    ['answers an empty body', reply({ raw: '' })],
    ['answers null', null]
  ]) {
    it(`a peak request that ${name} leaves only that card without a number`, async () => {
      const app = await openApp(browser, { path: '/chart', api: { '/chart/day': GAP_BODY, '/playerpeak': peak, '/playercount': '17' } })
      const { page } = app
      try {
        await chartLoaded(page)
        assert.deepEqual(
          (await cardStates(page)).map((c) => c.number),
          ['17', 'N/A', '8,5']
        )
        assert.deepEqual(await xLabels(page), ['10:00', '11:00'])
      } finally {
        await app.close()
      }
    })
  }

  // A week of hourly samples in the window's smallest size: the axis names each day once, with room
  // between the names, and the hour is still in the tooltip.
  it('labels the week by its days and the month by its dates', async () => {
    const hours = Array.from({ length: 7 * 24 }, (_, i) => {
      const at = new Date(Date.UTC(2024, 4, 1) + i * 3600e3).toISOString().slice(0, 19)
      return s(at, 10 + (i % 5))
    })
    const month = [s('2024-05-07T13:00:00', 1), s('2024-05-08T09:05:00', 2)]
    const app = await openApp(browser, { path: '/chart', goto: false, api: { '/chart/week': hours, '/chart/month': month } })
    const { page, api } = app
    try {
      await page.setViewportSize({ width: 900, height: 600 })
      await page.goto(app.url + '/chart')
      await loadingDone(page)
      await page.click('.chart-range-button:text-is("7 nap")')
      await api.waitFor('/chart/week')
      await loadingDone(page)
      await chartLoaded(page)
      const shown = await page.$$eval('.apexcharts-xaxis-label', (els) =>
        els
          .filter((e) => e.textContent.trim() !== '')
          .map((e) => {
            const r = e.getBoundingClientRect()
            return { text: e.querySelector('tspan')?.textContent ?? e.textContent, left: r.left, right: r.right }
          })
      )
      assert.deepEqual(shown.map((l) => l.text), ['05.01', '05.02', '05.03', '05.04', '05.05', '05.06', '05.07'])
      for (let i = 1; i < shown.length; i++) {
        assert.ok(shown[i].left - shown[i - 1].right >= 8, `${shown[i - 1].text} and ${shown[i].text} are ${shown[i].left - shown[i - 1].right} px apart`)
      }
      assert.equal((await tooltipAt(page, 0.5)).title.length, 'MM.DD HH:mm'.length)
      await screenshot(page, 'chart-week-900')

      await page.click('.chart-range-button:text-is("1 hónap")')
      await api.waitFor('/chart/month')
      await loadingDone(page)
      await chartLoaded(page)
      assert.deepEqual(await xLabels(page), ['05.07', '05.08'])
      assert.equal(await page.$eval('.chart-header .card-title', (e) => e.textContent.trim()), 'Elmúlt 1 hónap')
      // Picking the range already shown starts no load.
      await page.click('.chart-range-button:text-is("1 hónap")')
      await page.waitForTimeout(200)
      assert.equal(api.count('/chart/month'), 1)
    } finally {
      await app.close()
    }
  })

  it('an empty chart says so, without a scale that measures nothing', async () => {
    const app = await openApp(browser, { path: '/chart', api: { '/chart/day': { server: [], connect: [] } } })
    const { page } = app
    try {
      await loadingDone(page)
      await chartLoaded(page)
      await page.waitForFunction(() => [...document.querySelectorAll('.apexcharts-canvas text')].some((e) => e.textContent.includes('Nincs')))
      assert.deepEqual(await noDataText(page), ['Nincs megjeleníthető adat.'])
      assert.deepEqual(await page.$$eval('.apexcharts-yaxis-label', (els) => els.map((e) => e.textContent)), [])
      await screenshot(page, 'chart-empty')
    } finally {
      await app.close()
    }
  })

  it('a fast range switch lets only the last load change the view', async () => {
    const dayGates = [gate(), gate()]
    const weekGate = gate()
    let dayCalls = 0
    const dayBodies = [
      [s('2024-05-07T01:00:00', 99)],
      { server: [s('2024-05-07T10:00:00', 5), s('2024-05-07T11:00:00', 7)], connect: [] }
    ]
    const app = await openApp(browser, {
      path: '/chart',
      api: {
        '/chart/day': async () => {
          const i = dayCalls++
          await dayGates[i].opened
          return dayBodies[i]
        },
        '/chart/week': async () => {
          await weekGate.opened
          return [s('2024-05-01T00:00:00', 40), s('2024-05-02T00:00:00', 41), s('2024-05-03T00:00:00', 42)]
        }
      }
    })
    const { page, api } = app
    const buttonStates = () => page.$$eval('.chart-range-button', (els) => els.map((e) => `${e.textContent.trim()}${e.classList.contains('active') ? '*' : ''}${e.disabled ? ' (disabled)' : ''}`))
    try {
      await api.waitFor('/chart/day', 1)
      assert.deepEqual(await buttonStates(), ['24 óra* (disabled)', '7 nap', '1 hónap'])
      await page.click('.chart-range-button:text-is("7 nap")')
      await api.waitFor('/chart/week', 1)
      assert.deepEqual(await buttonStates(), ['24 óra', '7 nap* (disabled)', '1 hónap'])
      await page.click('.chart-range-button:text-is("24 óra")')
      await page.waitForFunction(() => document.querySelector('.chart-range-button.active')?.textContent.trim() === '24 óra')

      // The week load ends first but has been overtaken: nothing changes, the placeholder stays.
      weekGate.open()
      await page.waitForTimeout(400)
      assert.ok(await page.$('.card-body .placeholder.col-12'))
      assert.equal(await page.$('.apexcharts-canvas'), null)
      assert.deepEqual(await buttonStates(), ['24 óra* (disabled)', '7 nap', '1 hónap'])

      // The first load arrives next and is dropped too. (Chromium holds a second request for the same
      // address until the first one is answered, so the last load's request may only start now.)
      dayGates[0].open()
      await api.waitFor('/chart/day', 2)
      await page.waitForTimeout(400)
      assert.ok(await page.$('.card-body .placeholder.col-12'))
      assert.equal(await page.$('.apexcharts-canvas'), null)

      dayGates[1].open()
      await chartLoaded(page)
      assert.deepEqual(await xLabels(page), ['10:00', '11:00'])
      assert.deepEqual(await buttonStates(), ['24 óra*', '7 nap', '1 hónap'])
      assert.equal(api.count('/chart/day'), 2)
      assert.equal(api.count('/playercount'), 3)
    } finally {
      dayGates.forEach((g) => g.open())
      weekGate.open()
      await app.close()
    }
  })
})

import { describe, expect, it } from 'vitest'
import { joinSeries, parseMetric } from '../../src/api.js'
import { chartData } from '../../src/lib/chartLoad.js'
import { CHART_RANGES, chartOptions, chartTooltip, emptySeries, roundAxisLabel } from '../../src/lib/chartOptions.js'

const s = (date, players) => ({ date, players })

describe('joinSeries', () => {
  it.each([
    [
      'a gap in the connect series',
      { server: [s('2024-05-07T10:00:00Z', 5), s('2024-05-07T11:00:00Z', 7)], connect: [s('2024-05-07T11:00:00Z', 2)] },
      { dates: ['2024-05-07T10:00:00Z', '2024-05-07T11:00:00Z'], server: [5, 7], connect: [null, 2] }
    ],
    [
      'the same instant written two ways makes two columns',
      { server: [s('2024-05-07T10:00:00Z', 5)], connect: [s('2024-05-07T10:00:00+00:00', 2)] },
      { dates: ['2024-05-07T10:00:00Z', '2024-05-07T10:00:00+00:00'], server: [5, null], connect: [null, 2] }
    ],
    [
      'sorted by instant, not by text',
      {
        server: [s('2024-05-07T12:00:00+02:00', 1), s('2024-05-07T09:00:00Z', 2)],
        connect: [s('2024-05-07T09:30:00Z', 3)]
      },
      {
        dates: ['2024-05-07T09:00:00Z', '2024-05-07T09:30:00Z', '2024-05-07T12:00:00+02:00'],
        server: [2, null, 1],
        connect: [null, 3, null]
      }
    ],
    [
      'a bare array is the game-server series',
      [s('2024-05-07T10:00:00Z', '12'), s('2024-05-07T11:00:00Z', 13)],
      { dates: ['2024-05-07T10:00:00Z', '2024-05-07T11:00:00Z'], server: [12, 13], connect: [null, null] }
    ],
    [
      'members that are not arrays count as empty',
      { server: 'x', connect: { date: '2024-05-07T10:00:00Z' } },
      { dates: [], server: [], connect: [] }
    ],
    ['an empty body', null, { dates: [], server: [], connect: [] }],
    ['a text body', 'Not Found', { dates: [], server: [], connect: [] }]
  ])('%s', (_, body, expected) => {
    expect(joinSeries(body)).toEqual(expected)
  })
})

describe('parseMetric', () => {
  it.each([
    [42, 42],
    [45.5, 45.5],
    ['45.5', 45.5],
    ['17', 17],
    [0, 0],
    ['0', 0],
    [-3, -3],
    [null, null],
    ['', null],
    ['abc', null],
    ['Infinity', null],
    [Infinity, null],
    [NaN, null],
    [{}, null],
    [undefined, null]
  ])('%o -> %o', (body, value) => {
    expect(parseMetric(body)).toBe(value)
  })
})

describe('chartData', () => {
  const body = {
    server: [s('2024-05-07T13:00:00', 5), s('2024-05-08T09:05:00', 6)],
    connect: [s('2024-05-08T09:05:00', 1)]
  }

  it.each([
    ['day', ['13:00', '09:05']],
    ['week', ['05.07 13:00', '05.08 09:05']],
    ['month', ['05.07', '05.08']]
  ])('labels of the %s range', (key, labels) => {
    expect(chartData(body, CHART_RANGES[key].labelFormat).labels).toEqual(labels)
  })

  it('names both series and keeps the gap', () => {
    expect(chartData(body, 'HH:mm').series).toEqual([
      { name: 'Játékszerver', data: [5, 6] },
      { name: 'Connect szerver', data: [null, 1] }
    ])
  })

  it('an empty body gives two empty series', () => {
    expect(chartData([], 'HH:mm').series).toEqual(emptySeries())
  })

  it("names each day once, at its first column, when the range's axis shows days", () => {
    const week = [s('2024-05-07T22:00:00', 1), s('2024-05-07T23:00:00', 1), s('2024-05-08T00:00:00', 1), s('2024-05-08T01:00:00', 1), s('2024-05-10T05:00:00', 1)]
    const { labels, dayLabels } = chartData(week, CHART_RANGES.week.labelFormat, CHART_RANGES.week.dayFormat)
    expect(labels).toEqual(['05.07 22:00', '05.07 23:00', '05.08 00:00', '05.08 01:00', '05.10 05:00'])
    expect(dayLabels).toEqual(['05.07', '', '05.08', '', '05.10'])
    expect(chartData(week, CHART_RANGES.day.labelFormat, CHART_RANGES.day.dayFormat).dayLabels).toBeNull()
  })
})

describe('chartTooltip', () => {
  const render = (args, labels = ['10:00', '11:00']) => {
    const box = document.createElement('div')
    box.innerHTML = chartTooltip(labels)(args)
    return box
  }

  it.each([
    ['a column with both values', [[5, 7], [3, 2]], 1, '11:00', ['7 játékos', '2 játékos']],
    ['a gap shows 0', [[5, 7], [null, 2]], 0, '10:00', ['5 játékos', '0 játékos']],
    ['a column without a label', [[5], [1]], 4, '', ['0 játékos', '0 játékos']]
  ])('%s', (_, series, dataPointIndex, title, values) => {
    const box = render({ series, seriesIndex: 0, dataPointIndex })
    expect(box.querySelector('.chart-tooltip .chart-tooltip-title').textContent).toBe(title)
    const rows = box.querySelectorAll('.chart-tooltip-content .chart-tooltip-row')
    expect([...rows].map((r) => r.querySelector('.chart-tooltip-name').textContent)).toEqual([
      'Játékszerver:',
      'Connect szerver:'
    ])
    expect([...rows].map((r) => r.querySelector('b').textContent)).toEqual(values)
    expect([...rows].map((r) => r.querySelector('.chart-tooltip-marker').getAttribute('style').match(/#[0-9a-f]{6}/)[0])).toEqual([
      '#417ad3',
      '#f59e0b'
    ])
  })

  it('escapes a label', () => {
    const box = render({ series: [[1], [1]], dataPointIndex: 0 }, ['<img src=x>'])
    expect(box.querySelector('img')).toBeNull()
    expect(box.querySelector('.chart-tooltip-title').textContent).toBe('<img src=x>')
  })
})

describe('chartOptions', () => {
  it('carries the categories and tick amount it is given', () => {
    const options = chartOptions({ categories: ['a', 'b'], tickAmount: 7 })
    expect(options.xaxis.categories).toEqual(['a', 'b'])
    expect(options.xaxis.tickAmount).toBe(7)
    expect(chartOptions().xaxis.tickAmount).toBe(8)
    expect(options.noData.text).toBe('Nincs megjeleníthető adat.')
  })

  it.each([
    [0, '0'],
    [2.4, '2'],
    [2.5, '3'],
    [7.75, '8'],
    [null, ''],
    [NaN, '']
  ])('y-axis label of %o is %o', (value, label) => {
    expect(roundAxisLabel(value)).toBe(label)
  })
})

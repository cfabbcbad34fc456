import moment from 'moment'
import { getChart, getMetric, joinSeries } from '../api.js'
import { SERIES_NAMES } from './chartOptions.js'

// The three figures of the statistics cards. Never rejects: a failed figure is null.
export async function fetchMetrics() {
  const [playerCount, peakPlayers, averagePlayers] = await Promise.all([
    getMetric('/playercount'),
    getMetric('/playerpeak'),
    getMetric('/playeraverage')
  ])
  return { playerCount, peakPlayers, averagePlayers }
}

// A chart body turned into what the chart component takes: a label for each column (the tooltip's
// title, and the x axis's unless `dayFormat` is given) and the two named series, with null where a
// series has no sample at that date. With `dayFormat`, `dayLabels` names each day once, at its first
// column, in that format, and is "" for the other columns.
export function chartData(body, labelFormat, dayFormat) {
  const joined = joinSeries(body)
  const dates = joined.dates.map((date) => moment(date))
  let previous = null
  const dayLabels = dayFormat
    ? dates.map((date) => {
        const day = date.format(dayFormat)
        const first = day !== previous
        previous = day
        return first ? day : ''
      })
    : null
  return {
    labels: dates.map((date) => date.format(labelFormat)),
    dayLabels,
    series: [
      { name: SERIES_NAMES[0], data: joined.server },
      { name: SERIES_NAMES[1], data: joined.connect }
    ]
  }
}

export { getChart as fetchChart }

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

// A chart body turned into what the chart component takes: labels for the x axis and the two named
// series, with null where a series has no sample at that date.
export function chartData(body, labelFormat) {
  const joined = joinSeries(body)
  return {
    labels: joined.dates.map((date) => moment(date).format(labelFormat)),
    series: [
      { name: SERIES_NAMES[0], data: joined.server },
      { name: SERIES_NAMES[1], data: joined.connect }
    ]
  }
}

export { getChart as fetchChart }

// The statistics chart's ranges, its ApexCharts options and its tooltip.

import { formatCount, formatNumber } from './numbers.js'

export const SERIES_NAMES = ['Játékszerver', 'Connect szerver']
export const SERIES_COLORS = ['#417ad3', '#f59e0b']
export const NO_DATA_TEXT = 'Nincs megjeleníthető adat.'
// The library writes its own font onto every text it draws; the page's texts are all in this one.
export const CHART_FONT = '"Roboto Condensed", sans-serif'

export const CHART_RANGES = {
  day: { title: 'Elmúlt 24 óra', buttonLabel: '24 óra', endpoint: '/chart/day', labelFormat: 'HH:mm', tickAmount: 8 },
  // A week's hours under evenly spaced ticks read as "05.01 20:52" and crowd each other; its axis
  // names each day once instead, and the tooltip keeps the hour.
  week: { title: 'Elmúlt 7 nap', buttonLabel: '7 nap', endpoint: '/chart/week', labelFormat: 'MM.DD HH:mm', dayFormat: 'MM.DD', tickAmount: 7 },
  month: { title: 'Elmúlt 1 hónap', buttonLabel: '1 hónap', endpoint: '/chart/month', labelFormat: 'MM.DD', tickAmount: 10 }
}

export const emptySeries = () => SERIES_NAMES.map((name) => ({ name, data: [] }))

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)
}

function tooltipValue(value) {
  return value === null || value === undefined || Number.isNaN(value) ? 0 : value
}

// The tooltip for one set of columns. ApexCharts calls it with the hovered column and inserts the
// returned markup as is; the labels are taken from here rather than from the library's internals.
export function chartTooltip(labels = []) {
  return ({ series, dataPointIndex }) => {
    const label = labels[dataPointIndex]
    const rows = SERIES_NAMES.map((name, i) => {
      const value = tooltipValue(series?.[i]?.[dataPointIndex])
      return (
        '<div class="chart-tooltip-row">' +
        `<span class="chart-tooltip-marker" style="background-color: ${SERIES_COLORS[i]}"></span>` +
        `<span class="chart-tooltip-name">${escapeHtml(name)}:</span>` +
        `<b>${escapeHtml(formatCount(value))} játékos</b>` +
        '</div>'
      )
    })
    return (
      '<div class="chart-tooltip">' +
      `<div class="chart-tooltip-title">${label === null || label === undefined ? '' : escapeHtml(label)}</div>` +
      `<div class="chart-tooltip-content">${rows.join('')}</div>` +
      '</div>'
    )
  }
}

export const roundAxisLabel = (value) => (Number.isFinite(value) ? formatNumber(Math.round(value)) : '')

// `dayLabels`: the x axis's labels by column, in place of evenly spaced ticks. `empty`: there is no
// sample at all, and the y axis would show a scale that measures nothing.
export function chartOptions({ categories = [], tickAmount = CHART_RANGES.day.tickAmount, dayLabels = null, empty = false } = {}) {
  const labels = { rotate: 0, rotateAlways: false, style: { colors: '#ffffff' } }
  if (dayLabels) {
    // The library turns the columns into a numeric axis and hands the formatter a column's label: a
    // tick on every column, and a text only on each day's first.
    const byLabel = new Map()
    categories.forEach((label, i) => byLabel.has(label) || byLabel.set(label, dayLabels[i]))
    labels.formatter = (label) => byLabel.get(label) ?? ''
  }
  return {
    chart: {
      type: 'area',
      fontFamily: CHART_FONT,
      background: 'transparent',
      toolbar: { show: false },
      zoom: { enabled: false },
      animations: { enabled: true }
    },
    theme: { mode: 'dark' },
    colors: [...SERIES_COLORS],
    dataLabels: { enabled: false },
    stroke: { curve: 'smooth', width: 2 },
    fill: {
      type: 'gradient',
      gradient: { shadeIntensity: 1, opacityFrom: 0.3, opacityTo: 0.02, stops: [0, 100] }
    },
    markers: { size: 0, strokeWidth: 2, hover: { size: 5 } },
    legend: {
      show: true,
      position: 'top',
      horizontalAlign: 'left',
      labels: { colors: '#ffffff' },
      // 12 × 12 px circles: the library draws (size + strokeWidth) × 2.
      markers: { size: 6, strokeWidth: 0, shape: 'circle', offsetX: -3 },
      itemMargin: { horizontal: 12, vertical: 2 }
    },
    tooltip: { shared: true, intersect: false, theme: 'dark', custom: chartTooltip(categories) },
    grid: { show: !empty, borderColor: 'rgba(100, 100, 100, 0.2)', strokeDashArray: 4 },
    xaxis: {
      categories: [...categories],
      tickAmount: dayLabels ? Math.max(categories.length - 1, 1) : tickAmount,
      axisBorder: { show: false },
      axisTicks: { show: false },
      crosshairs: { show: true, stroke: { color: 'rgba(255, 255, 255, 0.2)', width: 1, dashArray: 4 } },
      labels,
      tooltip: { enabled: false }
    },
    yaxis: {
      show: !empty,
      min: 0,
      forceNiceScale: true,
      labels: { formatter: roundAxisLabel, style: { colors: '#ffffff' } }
    },
    noData: { text: NO_DATA_TEXT }
  }
}

const HU_DATE = new Intl.DateTimeFormat('hu-HU', { year: 'numeric', month: '2-digit', day: '2-digit' })

// "2024-05-07" -> "2024. 05. 07." A date the parser cannot read is shown as sent rather than as
// "Invalid Date" (or, for a missing one, as 1970).
export function formatNewsDate(value) {
  if (value === null || value === undefined || value === '') return ''
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return String(value)
  return HU_DATE.format(date)
}

// The window of numbered page links around the current page. Indexes count from 0; `end` is one past
// the last index shown.

function wholeNumber(value) {
  const n = Number(value)
  return Number.isFinite(n) ? Math.trunc(n) : 0
}

export function paginationWindow({ now, show, perpage, all }) {
  now = wholeNumber(now)
  show = Math.max(0, wholeNumber(show))
  perpage = wholeNumber(perpage)
  all = Math.max(0, wholeNumber(all))

  // A page size of 0 (or less) would mean infinitely many pages; there is nothing to page through.
  const pages = perpage > 0 ? Math.ceil(all / perpage) : 0
  const center = Math.ceil(show / 2)

  let start = now - center
  if (start + show >= pages) start -= start + show - pages
  if (start < 0) start = 0
  const end = Math.min(start + show, pages)

  return {
    pages,
    center,
    start,
    end,
    first: start > 0,
    previous: now > 0,
    next: now < pages - 1,
    last: pages - 1 > show && end <= pages - 1
  }
}

export function pageIndexes(start, end) {
  const indexes = []
  for (let i = start; i < end; i++) indexes.push(i)
  return indexes
}

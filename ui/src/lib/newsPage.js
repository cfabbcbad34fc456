// Checks a "/news/<n>" body before the view replaces what it shows with it.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value)

export function readNewsPage(body) {
  if (!isObject(body) || !Array.isArray(body.data)) throw new Error('A hírek oldala nem a várt formában érkezett.')
  if (!body.data.every(isObject)) throw new Error('A hírek oldalán hibás elem érkezett.')
  return body
}

// The id recorded as seen for a page: its first item's, 0 for an empty page.
export function firstNewsId(page) {
  return page.data.length > 0 ? page.data[0].id ?? 0 : 0
}

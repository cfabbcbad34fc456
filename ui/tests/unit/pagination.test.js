import { describe, expect, it } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import Pagination from '../../src/components/Pagination.vue'
import { paginationWindow } from '../../src/lib/pagination.js'

const labelsOf = (root) =>
  [...root.querySelectorAll('li.page-item a.page-link')].map((a) => a.textContent.trim()).filter((text) => text !== '')

const arrowsOf = (root) => ({
  first: root.querySelector('.fa-angles-left') !== null,
  previous: root.querySelector('.fa-angle-left') !== null,
  next: root.querySelector('.fa-angle-right') !== null,
  last: root.querySelector('.fa-angles-right') !== null
})

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i))

function mountPagination(props, onPageChange = () => {}) {
  const root = document.createElement('div')
  createApp({ render: () => h(Pagination, { onPageChange, ...props }) }).mount(root)
  return root
}

// show = perpage = 5, as the News view passes them.
describe('Pagination link window', () => {
  const rows = [
    // all, now, labels, first, previous, next, last
    [23, 0, range(1, 5), false, false, true, false],
    [23, 4, range(1, 5), false, true, false, false],
    [60, 6, range(4, 8), true, true, true, true],
    [60, 10, range(8, 12), true, true, true, false],
    [30, 0, range(1, 5), false, false, true, false],
    // around the rows above
    [30, 5, range(2, 6), true, true, false, false],
    [30, 3, range(1, 5), false, true, true, false],
    [30, 4, range(2, 6), true, true, true, false],
    [30, 2, range(1, 5), false, true, true, false],
    [60, 0, range(1, 5), false, false, true, true],
    [60, 2, range(1, 5), false, true, true, true],
    [60, 3, range(1, 5), false, true, true, true],
    [60, 4, range(2, 6), true, true, true, true],
    [60, 8, range(6, 10), true, true, true, true],
    [60, 9, range(7, 11), true, true, true, true],
    [60, 11, range(8, 12), true, true, false, false],
    [6, 0, range(1, 2), false, false, true, false],
    [6, 1, range(1, 2), false, true, false, false],
    [10, 1, range(1, 2), false, true, false, false],
    [11, 0, range(1, 3), false, false, true, false]
  ]

  it.each(rows)('all %i, now %i', (all, now, labels, first, previous, next, last) => {
    const root = mountPagination({ now, show: 5, perpage: 5, all })
    expect(labelsOf(root)).toEqual(labels)
    expect(arrowsOf(root)).toEqual({ first, previous, next, last })
    expect(root.querySelector('li.active').textContent.trim()).toBe(String(now + 1))
  })

  it.each([
    ['a single page', { all: 5, now: 0 }],
    ['no items', { all: 0, now: 0 }],
    ['a page size of 0', { all: 23, now: 0, perpage: 0 }]
  ])('renders nothing for %s', (_, props) => {
    const root = mountPagination({ show: 5, perpage: 5, ...props })
    expect(root.querySelector('ul')).toBeNull()
  })

  it('has the list classes', () => {
    const root = mountPagination({ now: 0, show: 5, perpage: 5, all: 23 })
    expect([...root.querySelector('ul').classList]).toEqual(['pagination', 'justify-content-center', 'mt-3'])
  })
})

describe('paginationWindow', () => {
  it.each([
    [{ now: 0, show: 5, perpage: 5, all: 23 }, { pages: 5, center: 3, start: 0, end: 5 }],
    [{ now: 6, show: 5, perpage: 5, all: 60 }, { pages: 12, center: 3, start: 3, end: 8 }],
    [{ now: 10, show: 5, perpage: 5, all: 60 }, { pages: 12, center: 3, start: 7, end: 12 }],
    [{ now: 0, show: 4, perpage: 4, all: 40 }, { pages: 10, center: 2, start: 0, end: 4 }],
    [{ now: 5, show: 4, perpage: 4, all: 40 }, { pages: 10, center: 2, start: 3, end: 7 }],
    [{ now: 0, show: 5, perpage: 5, all: 24.9 }, { pages: 5, center: 3, start: 0, end: 5 }],
    // a missing currPage must not produce NaN indexes
    [{ now: NaN, show: 5, perpage: 5, all: 23 }, { pages: 5, center: 3, start: 0, end: 5 }]
  ])('%o', (input, expected) => {
    expect(paginationWindow(input)).toMatchObject(expected)
  })
})

describe('Pagination clicks', () => {
  it.each([
    ['fa-angles-left', 0],
    ['fa-angle-left', 5],
    ['fa-angle-right', 7],
    ['fa-angles-right', 11]
  ])('%s goes to index %i', async (icon, index) => {
    const calls = []
    const root = mountPagination({ now: 6, show: 5, perpage: 5, all: 60 }, (i) => calls.push(i))
    root.querySelector(`.${icon}`).closest('a').click()
    await nextTick()
    expect(calls).toEqual([index])
  })

  it('a numbered link gives its index and does not follow the anchor', async () => {
    const calls = []
    const root = mountPagination({ now: 6, show: 5, perpage: 5, all: 60 }, (i) => calls.push(i))
    const link = [...root.querySelectorAll('a.page-link')].find((a) => a.textContent.trim() === '8')
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    link.dispatchEvent(event)
    expect(calls).toEqual([7])
    expect(event.defaultPrevented).toBe(true)
  })
})

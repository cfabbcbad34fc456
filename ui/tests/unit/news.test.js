import { describe, expect, it } from 'vitest'
import { formatNewsDate } from '../../src/lib/newsDate.js'
import { firstNewsId, readNewsPage } from '../../src/lib/newsPage.js'

describe('formatNewsDate', () => {
  it.each([
    ['2024-05-07T12:00:00', '2024. 05. 07.'],
    ['2024-12-31T08:30:00', '2024. 12. 31.'],
    ['2023-01-02T23:59:59', '2023. 01. 02.'],
    // unreadable dates are shown as sent
    ['tegnap', 'tegnap'],
    [null, ''],
    [undefined, '']
  ])('%o -> %o', (input, expected) => {
    expect(formatNewsDate(input)).toBe(expected)
  })
})

describe('readNewsPage', () => {
  const item = { id: 3, title: 't', date: '2024-05-07', imgUrl: '', badgeColor: 'blue', badgeTitle: 'b', text: '' }

  it.each([
    [{ data: [item], allCount: 1, perPage: 5, currPage: 1 }],
    [{ data: [], allCount: 0, perPage: 5, currPage: 1 }]
  ])('accepts %o', (body) => {
    expect(readNewsPage(body)).toBe(body)
  })

  it.each([[null], [''], ['<html>'], [[item]], [{}], [{ data: 'x' }], [{ data: [null] }], [{ data: [item, 7] }]])(
    'refuses %o',
    (body) => {
      expect(() => readNewsPage(body)).toThrow()
    }
  )

  it.each([
    [[item, { ...item, id: 2 }], 3],
    [[], 0],
    [[{ ...item, id: undefined }], 0]
  ])('first id of %o is %o', (data, id) => {
    expect(firstNewsId({ data })).toBe(id)
  })
})

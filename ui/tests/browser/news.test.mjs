import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { launchBrowser, screenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { reply } from './support/fake-api.js'
import { fakeCalls, fakeState, openedUrls } from './support/fake-native.js'

const BADGES = ['blue', 'green', 'red', 'yellow', 'purple']

function newsItem(id, overrides = {}) {
  return {
    id,
    title: `Hír ${id}`,
    date: `2024-05-${String((id % 28) + 1).padStart(2, '0')}T12:00:00`,
    imgUrl: 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="700" height="300"><rect width="700" height="300" fill="#2b3f63"/></svg>'),
    badgeColor: BADGES[id % BADGES.length],
    badgeTitle: `Címke ${id}`,
    text: `<p>A(z) ${id}. hír szövege.</p>`,
    ...overrides
  }
}

const EMOJI = 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#fc0"/></svg>')

// 12 items, 5 to a page, newest (id 12) first.
function newsPages(total = 12, perPage = 5) {
  const pages = {}
  const ids = Array.from({ length: total }, (_, i) => total - i)
  for (let p = 1; (p - 1) * perPage < total; p++) {
    pages[`/news/${p}`] = { data: ids.slice((p - 1) * perPage, p * perPage).map((id) => newsItem(id)), allCount: total, perPage, currPage: p }
  }
  return pages
}

const cardTitles = (page) => page.$$eval('.news-card .card-body .fw-bold', (els) => els.map((e) => e.textContent.trim()))
const pageLabels = (page) => page.$$eval('.pagination .page-link', (els) => els.map((e) => e.textContent.trim()).filter(Boolean))
const activeLabel = (page) => page.$eval('.pagination .page-item.active', (e) => e.textContent.trim())
const modalShown = (page) => page.$eval('#newsModal', (e) => e.classList.contains('show') && getComputedStyle(e).display !== 'none')

describe('News view', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  it('pages through the news, clears the unread dot and records the first item of each page', async () => {
    const pages = newsPages()
    // The first page waits until the sidebar has set its dot, so the clearing is what is seen.
    let firstPageGate
    const firstPageReleased = new Promise((resolve) => (firstPageGate = resolve))
    const app = await openApp(browser, {
      path: '/news',
      api: { ...pages, '/lastnews': 12, '/news/1': async () => (await firstPageReleased, pages['/news/1']) }
    })
    const { page, api } = app
    try {
      await page.waitForSelector('.news-badge')
      await page.waitForSelector('.fa-circle-notch.fa-spin')
      firstPageGate()

      await page.waitForSelector('.news-card')
      assert.deepEqual(await cardTitles(page), ['Hír 12', 'Hír 11', 'Hír 10', 'Hír 9', 'Hír 8'])
      await page.waitForSelector('.news-badge', { state: 'detached' })
      assert.deepEqual(
        (await fakeCalls(page, 'set_last_seen_news_id')).map((c) => c.args),
        [{ newsId: 12 }]
      )
      assert.equal((await fakeState(page)).settings.last_seen_news_id, 12)

      const first = await page.$('.news-card')
      assert.equal(await first.$eval('.text-secondary', (e) => e.textContent.trim()), '2024. 05. 13.')
      assert.equal(await first.$eval('.badge', (e) => e.className), 'badge bg-red-lt')
      assert.equal(await first.$eval('.badge', (e) => e.textContent.trim()), 'Címke 12')
      assert.equal(await first.$eval('img.card-img-top.news-img', (e) => e.getAttribute('draggable')), 'false')
      assert.equal(await first.$eval('button', (e) => e.className), 'btn btn-link w-100 mb-3 mt-3')

      assert.deepEqual(await pageLabels(page), ['1', '2', '3'])
      assert.equal(await activeLabel(page), '1')
      assert.equal(await page.$('.pagination .fa-angle-left'), null)
      await screenshot(page, 'news-page-1')
      await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight))
      await screenshot(page, 'news-pagination')

      await page.click('.pagination .page-link:text-is("2")')
      await page.waitForFunction(() => document.querySelector('.news-card .fw-bold')?.textContent.trim() === 'Hír 7')
      assert.equal(await activeLabel(page), '2')
      assert.ok(await page.$('.pagination .fa-angle-left'))
      assert.ok(await page.$('.pagination .fa-angle-right'))

      await page.click('.pagination .fa-angle-right')
      await page.waitForFunction(() => document.querySelector('.news-card .fw-bold')?.textContent.trim() === 'Hír 2')
      assert.deepEqual(await cardTitles(page), ['Hír 2', 'Hír 1'])
      assert.equal(await page.$('.pagination .fa-angle-right'), null)
      assert.equal(page.url(), `${app.url}/news`)

      assert.deepEqual(
        api.requests.filter((r) => r.path.startsWith('/news/')).map((r) => r.path),
        ['/news/1', '/news/2', '/news/3']
      )
      assert.deepEqual(
        (await fakeCalls(page, 'set_last_seen_news_id')).map((c) => c.args.newsId),
        [12, 7, 2]
      )
      // The native side keeps the larger id.
      assert.equal((await fakeState(page)).settings.last_seen_news_id, 12)
    } finally {
      await app.close()
    }
  })

  it('shows news text without anything that runs script, and opens its links in the browser', async () => {
    const hostile = [
      '<p id="hostile">Figyelem <b>fontos</b>!</p>',
      '<img id="bad-img" src="x" onerror="window.__ran = (window.__ran || []).concat(\'onerror\')">',
      '<script>window.__ran = (window.__ran || []).concat("script")</script>',
      '<a id="js-link" href="javascript:window.__ran = (window.__ran || []).concat(\'href\')">kattints</a>',
      '<a id="web-link" href="https://forum.valdren.example/t/42">fórum</a>',
      '<svg><a xlink:href="javascript:window.__ran=1"><text y="20">svg</text></a></svg>',
      '<div onmouseover="window.__ran = 1" id="hover-me">vidd fölém</div>',
      `<img class="smilie smilie--emoji" src="${EMOJI}" alt=":)">`
    ].join('')
    const app = await openApp(browser, {
      path: '/news',
      api: { '/news/1': { data: [newsItem(5, { text: hostile })], allCount: 1, perPage: 5, currPage: 1 } }
    })
    const { page } = app
    try {
      await page.waitForSelector('#hostile')
      await page.hover('#hover-me')
      await page.click('#js-link')
      await page.click('#web-link')
      await page.click('.news-card button:text-is("Több")')
      await page.waitForSelector('#newsModal.show #hostile')
      await page.click('#newsModal #js-link')
      await page.waitForTimeout(200)

      assert.equal(await page.evaluate(() => window.__ran), undefined)
      const leftovers = await page.evaluate(() => {
        const found = []
        for (const el of document.querySelectorAll('.card-content *, #newsModal .modal-body *')) {
          if (el.localName === 'script') found.push('script')
          for (const a of el.attributes) {
            if (a.name.startsWith('on') || /javascript:/i.test(a.value)) found.push(`${el.localName}[${a.name}]`)
          }
        }
        return found
      })
      assert.deepEqual(leftovers, [])
      assert.equal(await page.$eval('.card-content #bad-img', (e) => e.getAttribute('src')), 'x')
      assert.equal(page.url(), `${app.url}/news`)
      assert.deepEqual(await openedUrls(page), ['https://forum.valdren.example/t/42'])
      const emoji = await page.$eval('.card-content .smilie', (e) => {
        const s = getComputedStyle(e)
        return { width: s.width, fontSize: s.fontSize, verticalAlign: s.verticalAlign, maxWidth: s.maxWidth }
      })
      assert.equal(parseFloat(emoji.width).toFixed(1), (parseFloat(emoji.fontSize) * 1.467).toFixed(1))
      assert.equal(emoji.verticalAlign, 'text-bottom')
      assert.equal(emoji.maxWidth, 'none')
      assert.ok(!page.consoleMessages.some((m) => m.startsWith('pageerror')), page.consoleMessages.join('\n'))
    } finally {
      await app.close()
    }
  })

  it('opens an item in the modal, which the backdrop closes and Escape does not', async () => {
    const long = Array.from({ length: 40 }, (_, i) => `<p>Hosszú bekezdés ${i + 1}.</p>`).join('') + '<p id="last-line">Vége.</p>'
    const app = await openApp(browser, {
      path: '/news',
      api: {
        '/news/1': {
          data: [newsItem(9, { text: long, title: 'Nagy frissítés', badgeColor: 'green', badgeTitle: 'Frissítés' }), newsItem(8)],
          allCount: 2,
          perPage: 5,
          currPage: 1
        }
      }
    })
    const { page } = app
    try {
      await page.waitForSelector('.news-card')
      const clipped = await page.$eval('.news-card .card-content', (e) => ({ client: e.clientHeight, scroll: e.scrollHeight }))
      assert.equal(clipped.client, 260)
      assert.ok(clipped.scroll > 260)
      assert.equal(await page.$('.pagination'), null)

      await page.click('.news-card:nth-of-type(1) button:text-is("Több")')
      await page.waitForSelector('#newsModal.show')
      assert.equal(await page.$eval('#newsModal .modal-title', (e) => e.textContent.replace(/\s+/g, ' ').trim()), 'Nagy frissítés Frissítés')
      assert.equal(await page.$eval('#newsModal .modal-title .badge', (e) => e.className), 'badge bg-green-lt ms-1')
      assert.equal(await page.$eval('#newsModal .modal-body img', (e) => e.className), 'card-img mb-3')
      // The whole text is in the modal, reachable by scrolling its body.
      await page.$eval('#newsModal #last-line', (e) => e.scrollIntoView())
      assert.ok(await page.isVisible('#newsModal #last-line'))
      await screenshot(page, 'news-modal')

      await page.keyboard.press('Escape')
      await page.waitForTimeout(300)
      assert.equal(await modalShown(page), true)

      await page.mouse.click(8, 325)
      await page.waitForFunction(() => !document.querySelector('#newsModal').classList.contains('show'))
      assert.equal(await page.$('.modal-backdrop'), null)

      await page.click('.news-card:nth-of-type(2) button:text-is("Több")')
      await page.waitForSelector('#newsModal.show')
      assert.match(await page.$eval('#newsModal .modal-title', (e) => e.textContent), /Hír 8/)
      await page.click('#newsModal .btn-close')
      await page.waitForFunction(() => !document.querySelector('#newsModal').classList.contains('show'))
      assert.equal(await page.evaluate(() => document.body.classList.contains('modal-open')), false)
    } finally {
      await app.close()
    }
  })

  it('an empty page shows no cards, keeps the dot and records nothing', async () => {
    const app = await openApp(browser, {
      path: '/news',
      api: { '/lastnews': 3, '/news/1': { data: [], allCount: 5, perPage: 5, currPage: 1 } }
    })
    const { page, api } = app
    try {
      await api.waitFor('/news/1')
      await page.waitForSelector('.col-lg-10', { state: 'attached' })
      await page.waitForSelector('.news-badge')
      await page.waitForTimeout(200)
      assert.equal(await page.$('.news-card'), null)
      assert.equal(await page.$('.pagination'), null)
      assert.ok(await page.$('.news-badge'))
      assert.deepEqual(await fakeCalls(page, 'set_last_seen_news_id'), [])
    } finally {
      await app.close()
    }
  })

  it('a failing first page leaves the spinner, and a malformed later page keeps the shown one', async () => {
    const pages = newsPages()
    const app = await openApp(browser, { path: '/news', api: { '/news/1': reply({ status: 500, raw: 'boom' }) } })
    const { page, api } = app
    try {
      await api.waitFor('/news/1')
      await page.waitForTimeout(300)
      assert.ok(await page.$('.page-body .fa-circle-notch.fa-spin'))
      assert.equal(await page.$('.news-card'), null)
      assert.deepEqual(await fakeCalls(page, 'set_last_seen_news_id'), [])
    } finally {
      await app.close()
    }

    const app2 = await openApp(browser, { path: '/news', api: { ...pages, '/news/2': reply({ raw: '<html>maintenance</html>' }) } })
    try {
      await app2.page.waitForSelector('.news-card')
      await app2.page.click('.pagination .page-link:text-is("2")')
      await app2.api.waitFor('/news/2')
      await app2.page.waitForTimeout(300)
      assert.deepEqual(await cardTitles(app2.page), ['Hír 12', 'Hír 11', 'Hír 10', 'Hír 9', 'Hír 8'])
      assert.equal(await activeLabel(app2.page), '1')
      assert.ok(!app2.page.consoleMessages.some((m) => m.startsWith('pageerror')), app2.page.consoleMessages.join('\n'))
    } finally {
      await app2.close()
    }
  })
})

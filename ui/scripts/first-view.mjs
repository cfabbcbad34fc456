// Prints how soon Chromium shows the built page's Home view, beside a blank page served from the
// same loopback server, as medians of several loads. Figures only, never a pass or fail.
//
//   npm run build && npm run first-view -- [loads] [apiDelayMs]
//
// "first content": the first frame that holds the Home view (after the status check and the
// launcher's own update check). "settled": the first frame that also shows the player count and
// the action button, which wait on the view's requests and its native calls. Each time is taken
// in a requestAnimationFrame callback that sees the content, from the navigation's start.
// apiDelayMs (default 30) delays every answer of the fake community API, as a real server would;
// the fake native side answers at once.
import http from 'node:http'
import { launchBrowser, newPage } from '../tests/browser/support/browser.js'
import { openApp } from '../tests/browser/support/harness.js'
import { reply } from '../tests/browser/support/fake-api.js'

const loads = Number(process.argv[2] ?? 15)
const apiDelayMs = Number(process.argv[3] ?? 30)

// Runs in the page from its first script on: one look at the document per frame.
function frameWatch() {
  window.__frames = {}
  const seen = (name, ok) => {
    if (!(name in window.__frames) && ok()) window.__frames[name] = performance.now()
  }
  const look = () => {
    seen('content', () => document.querySelector('.page-body .v-grid'))
    seen('settled', () => {
      const badge = document.querySelector('.page-body .badge b')
      return badge && document.querySelector('.page-body .btn-success')
    })
    seen('blank', () => document.body && document.body.textContent.includes('Valdren'))
    if (!('settled' in window.__frames) || !('blank' in window.__frames)) requestAnimationFrame(look)
  }
  requestAnimationFrame(look)
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

async function blankServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' })
    res.end('<!doctype html><html lang="hu"><head><meta charset="utf-8"><title>x</title></head><body><p>Valdren</p></body></html>')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }
}

const browser = await launchBrowser()
const figures = { blank: [], content: [], settled: [] }
try {
  const blank = await blankServer()
  try {
    for (let i = 0; i < loads; i++) {
      const page = await newPage(browser)
      await page.addInitScript(frameWatch)
      await page.goto(blank.url)
      figures.blank.push(await page.waitForFunction(() => window.__frames.blank).then((h) => h.jsonValue()))
      await page.context().close()
    }
  } finally {
    await blank.close()
  }
  const api = {
    '/status': reply({ raw: 'ok', delayMs: apiDelayMs }),
    '/lastnews': reply({ body: 0, delayMs: apiDelayMs }),
    '/playercount': reply({ body: 12, delayMs: apiDelayMs }),
    '/event': reply({ body: null, delayMs: apiDelayMs })
  }
  for (let i = 0; i < loads; i++) {
    const app = await openApp(browser, { api, goto: false })
    try {
      await app.page.addInitScript(frameWatch)
      await app.page.goto(app.url + '/')
      const f = await app.page.waitForFunction(() => window.__frames.settled && window.__frames).then((h) => h.jsonValue())
      figures.content.push(f.content)
      figures.settled.push(f.settled)
    } finally {
      await app.close()
    }
  }
} finally {
  await browser.close()
}

const ms = (x) => `${x.toFixed(0).padStart(5)} ms`
const b = median(figures.blank)
console.log(`${loads} loads each, the fake API answering after ${apiDelayMs} ms; medians from the navigation's start`)
console.log(`${ms(b)}  blank page, first frame with its text`)
console.log(`${ms(median(figures.content))}  Home view, first content frame (${(median(figures.content) / b).toFixed(2)}x the blank page)`)
console.log(`${ms(median(figures.settled))}  Home view settled: player count and action button shown`)

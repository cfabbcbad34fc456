// Debian's chromium driven by playwright-core; no browser is ever downloaded.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const resultsDir = fileURLToPath(new URL('../../../test-results/', import.meta.url))

// Headless Chromium hides scrollbars unless asked; `scrollbars` shows classic ones, which take their
// width from the page as they do in the launcher's window.
export function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run'
    ]
  })
}

// The launcher's window: 1000 x 650.
export async function newPage(browser, { width = 1000, height = 650 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } })
  const page = await context.newPage()
  page.consoleMessages = []
  page.on('console', (msg) => page.consoleMessages.push(`${msg.type()}: ${msg.text()}`))
  page.on('pageerror', (err) => page.consoleMessages.push(`pageerror: ${err.message}`))
  return page
}

export async function screenshot(page, name) {
  fs.mkdirSync(resultsDir, { recursive: true })
  await page.screenshot({ path: path.join(resultsDir, `${name}.png`) })
}

// Keeps a picture already taken (a PNG buffer) in test-results/ as NAME.png.
export function keepPicture(name, png) {
  fs.mkdirSync(resultsDir, { recursive: true })
  fs.writeFileSync(path.join(resultsDir, `${name}.png`), png)
}

// Polls `check` (sync or async) until it gives something truthy, for things the test reads from
// node's side (console lines, the fake API's counters); throws after `timeout` ms.
export async function until(check, { timeout = 15000, what = 'the condition' } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`${what} did not come within ${timeout} ms`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

// A picture of the page once it stops changing: fonts, pictures, a chart's drawing and the kit's
// transitions all settle in their own time. CSS animations are held at their start.
export async function settledScreenshot(page, { fullPage = false, timeout = 15000 } = {}) {
  await page.evaluate(() => document.fonts.ready)
  const end = Date.now() + timeout
  let last = await page.screenshot({ animations: 'disabled', fullPage })
  for (;;) {
    await page.waitForTimeout(150)
    const next = await page.screenshot({ animations: 'disabled', fullPage })
    if (next.equals(last)) return next
    if (Date.now() > end) throw new Error(`the page kept changing for ${timeout} ms`)
    last = next
  }
}

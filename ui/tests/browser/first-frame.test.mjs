// The built document carries the frame as App first draws it (the sidebar and the loading screen),
// so the window paints it before the script has run. It must look exactly like the page once the
// script has mounted and waits for the connection check, or the player sees a jump.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { keepPicture, launchBrowser, settledScreenshot } from './support/browser.js'
import { openApp } from './support/harness.js'
import { reply } from './support/fake-api.js'
import { servePage } from './support/page-server.js'

describe('the first frame', () => {
  let browser
  before(async () => {
    browser = await launchBrowser()
  })
  after(() => browser?.close())

  it('is the frame the script then mounts, pixel for pixel, and is replaced rather than doubled', async () => {
    const server = await servePage()
    const context = await browser.newContext({ viewport: { width: 1000, height: 650 }, javaScriptEnabled: false })
    let still
    try {
      const page = await context.newPage()
      await page.goto(server.url + '/')
      assert.equal(await page.locator('.page .navbar-vertical .nav-link').count(), 5)
      still = await settledScreenshot(page)
      // Before the script runs, the frame's links lead nowhere: the document is not loaded again.
      await page.locator('.nav-link', { hasText: 'Hírek' }).click({ force: true })
      await page.waitForTimeout(300)
      assert.equal(new URL(page.url()).pathname, '/')
    } finally {
      await context.close()
      await server.close()
    }

    const app = await openApp(browser, { api: { '/status': reply({ raw: 'ok', hold: true }) } })
    try {
      await app.page.locator('.container-slim .progress').waitFor()
      await app.page.locator('.nav-link svg.svg-inline--fa').first().waitFor()
      const mounted = await settledScreenshot(app.page)
      assert.equal(await app.page.locator('.page').count(), 1)
      if (!mounted.equals(still)) {
        keepPicture('first-frame-document', still)
        keepPicture('first-frame-mounted', mounted)
        assert.fail('the document frame and the mounted page differ; see test-results/first-frame-*.png')
      }
      // Once the check is answered, the page goes on from the mounted frame as always.
      app.api.release('/status')
      await app.page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      assert.equal(await app.page.locator('.page').count(), 1)
    } finally {
      await app.close()
    }
  })

  // The document starts the script after two animation frames; a page that draws none (a window
  // started minimised) must start it all the same.
  it('starts the script where the page draws no frames', async () => {
    const app = await openApp(browser, { goto: false })
    try {
      await app.page.addInitScript(() => {
        window.requestAnimationFrame = () => 0
      })
      await app.page.goto(app.url + '/')
      await app.page.getByRole('button', { name: 'Kliens letöltése' }).waitFor()
      assert.equal(await app.page.locator('.page').count(), 1)
      assert.equal(await app.page.locator('.page[inert]').count(), 0)
    } finally {
      await app.close()
    }
  })
})

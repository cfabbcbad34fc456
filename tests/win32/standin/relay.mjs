// The WebView2 stand-in's relay: the browser side of EmbeddedBrowserWebView.dll. The DLL (inside the
// Windows launcher under Wine) connects over loopback and speaks one JSON object per line; the relay
// shows each web view as a page in Debian's Chromium, driven by playwright-core.
//
//   node relay.mjs [--headed] [--port N]     prints "relay listening on 127.0.0.1:PORT"
//
// Tests import startRelay() and drive the pages themselves (screenshots, clicks, crashes).
import net from 'node:net'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'

const require = createRequire(new URL('../../../ui/package.json', import.meta.url))
const { chromium } = require('playwright-core')

// What WebView2 gives every document before the host's own scripts: window.chrome.webview.
// postMessage sends the JSON form of its argument; messages from the host arrive as "message" events
// whose data is the posted value (Microsoft: PostWebMessageAsJson delivers the parsed object).
const WEBVIEW_SHIM = `(() => {
  const post = window.__valdrenStandinPost;
  if (typeof post !== 'function' || (window.chrome && window.chrome.webview)) return;
  const target = new EventTarget();
  const webview = {
    postMessage(message) {
      const json = JSON.stringify(message);
      if (json === undefined) throw new TypeError('postMessage: the message cannot be turned into JSON');
      post(json, typeof message === 'string');
    },
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
  };
  Object.defineProperty(window, 'chrome', { value: window.chrome || {}, configurable: true, writable: true });
  window.chrome.webview = webview;
  Object.defineProperty(window, '__valdrenStandinDeliver', {
    value: (json) => target.dispatchEvent(new MessageEvent('message', { data: JSON.parse(json) })),
  });
})();`

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

// '*' matches any run of characters, case-insensitively, as the DLL's own filter check does.
function filterMatches(filter, uri) {
  const pattern = filter
    .split('*')
    .map((part) => part.replace(/[.+?^${}()|[\]\\]/g, '\\$&'))
    .join('.*')
  return new RegExp(`^${pattern}$`, 'i').test(uri)
}

function parseHeaders(text) {
  const headers = {}
  for (const line of (text || '').split(/\r?\n/)) {
    const colon = line.indexOf(':')
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim()
  }
  return headers
}

export async function startRelay({ headed = false, port = 0, log = () => {} } = {}) {
  const relay = {
    port: 0,
    views: new Map(), // relay's own number -> view; each launcher process numbers its views from 1
    faults: [], // what the DLL reported as the host's misuse
    ops: [], // every op the DLL sent, for tests that check the conversation
    browser: null,
    context: null,
    viewWaiters: [],
  }
  let nextView = 0
  let nextConnection = 0

  // One launcher process: its socket, its views and the events it still has to answer.
  function connection(socket) {
    const conn = { id: ++nextConnection, socket, views: new Map(), asks: new Map(), nextAsk: 0 }
    conn.send = (message) => {
      if (!socket.destroyed) socket.write(JSON.stringify(message) + '\n')
    }
    // An event the DLL must answer (navigation, request, new window): resolves with its answer, or
    // with a refusal when the launcher has gone.
    conn.ask = (message, key) =>
      new Promise((resolve) => {
        const id = ++conn.nextAsk
        conn.asks.set(`${key}:${id}`, resolve)
        conn.send({ ...message, [key]: id })
      })
    conn.answered = (key, message) => {
      const resolve = conn.asks.get(`${key}:${message[key]}`)
      if (!resolve) return
      conn.asks.delete(`${key}:${message[key]}`)
      resolve(message)
    }
    conn.gone = () => {
      for (const resolve of conn.asks.values()) resolve({ cancel: true, handled: true, none: true })
      conn.asks.clear()
      for (const view of conn.views.values()) closeView(view)
    }
    return conn
  }
  const viewOfPage = (page) => [...relay.views.values()].find((v) => v.page === page)
  function closeView(view) {
    view.closed = true
    view.conn.views.delete(view.id)
    relay.views.delete(view.key)
    view.page.close().catch(() => {})
  }

  async function ensureBrowser() {
    if (relay.browser && relay.browser.isConnected()) return
    relay.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: !headed,
      args: CHROMIUM_ARGS,
    })
    const browser = relay.browser
    browser.on('disconnected', () => {
      if (relay.closing) return
      log('the browser process exited')
      const conns = new Set()
      for (const view of relay.views.values()) {
        if (view.browser !== browser) continue
        view.gone = true
        conns.add(view.conn)
        relay.views.delete(view.key)
        view.conn.views.delete(view.id)
      }
      for (const conn of conns) conn.send({ ev: 'browserExited' })
    })
    // The dev build's page reaches the devserver on loopback. Chromium asks the player before an
    // https origin may do that; the stand-in answers yes, as a developer at a real WebView2 would.
    relay.context = await relay.browser.newContext({ viewport: null, permissions: ['local-network-access'] })
    await relay.context.exposeBinding('__valdrenStandinPost', ({ page, frame }, json, isString) => {
      const view = viewOfPage(page)
      // WebView2 hands CoreWebView2's WebMessageReceived the top document's messages only.
      if (!view || frame !== page.mainFrame()) return
      view.conn.send({
        ev: 'message', view: view.id, source: frame.url(), json, string: isString ? JSON.parse(json) : null,
      })
    })
    await relay.context.addInitScript(WEBVIEW_SHIM)
    await relay.context.route('**/*', (route, request) => onRoute(route, request))
  }

  async function onRoute(route, request) {
    let page
    try {
      page = request.frame().page()
    } catch {
      return route.continue()
    }
    const view = viewOfPage(page)
    const topNavigation = request.isNavigationRequest() && request.frame() === page.mainFrame()
    if (!view) {
      if (topNavigation) return onNewWindow(route, request, page)
      return route.continue()
    }
    if (view.gone) return route.abort()
    const url = request.url()
    // Chromium marks a navigation the player's own gesture started with Sec-Fetch-User.
    const user = request.headers()['sec-fetch-user'] === '?1'
    if (topNavigation) {
      const decision = await view.conn.ask(
        { ev: 'navigationStarting', view: view.id, url, user, redirect: request.redirectedFrom() !== null },
        'nav',
      )
      if (decision.cancel) return route.abort('aborted').catch(() => {})
    }
    if (view.filters.some((f) => filterMatches(f, url))) {
      const answer = await view.conn.ask({ ev: 'request', view: view.id, url, method: request.method() }, 'req')
      if (answer.none) return route.continue().catch(() => {})
      return route
        .fulfill({ status: answer.status, headers: parseHeaders(answer.headers), body: Buffer.from(answer.body, 'base64') })
        .catch(() => {})
    }
    return route.continue().catch(() => {})
  }

  async function onNewWindow(route, request, popup) {
    const opener = await popup.opener()
    const view = viewOfPage(opener)
    if (!view) return route.continue()
    const user = request.headers()['sec-fetch-user'] === '?1'
    const decision = await view.conn.ask({ ev: 'newWindow', view: view.id, url: request.url(), user }, 'req')
    if (decision.handled) {
      await route.abort('aborted').catch(() => {})
      await popup.close().catch(() => {})
      return
    }
    // Not handled: the runtime would open its own window; the stand-in keeps the popup as it is.
    log(`a new window for ${request.url()} was left to the runtime`)
    return route.continue()
  }

  async function createView(conn, message) {
    await ensureBrowser()
    const page = await relay.context.newPage()
    const cdp = await relay.context.newCDPSession(page)
    const view = {
      key: ++nextView, id: message.view, conn, browser: relay.browser, page, cdp, filters: [],
      queue: Promise.resolve(), visible: true, focus: 0, parentMoves: 0,
    }
    view.metrics = { width: message.width, height: message.height, scale: message.scale || 1 }
    page.on('crash', () => conn.send({ ev: 'processFailed', view: view.id, kind: 1 }))
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) conn.send({ ev: 'source', view: view.id, url: frame.url() })
    })
    page.on('console', (msg) => log(`page ${view.key} console ${msg.type()}: ${msg.text()}`))
    relay.views.set(view.key, view)
    conn.views.set(view.id, view)
    await applyMetrics(view)
    for (const waiter of relay.viewWaiters.splice(0)) waiter(view)
    return view
  }

  async function applyMetrics(view) {
    const { width, height, scale } = view.metrics
    if (!(width > 0 && height > 0)) return
    await view.cdp
      .send('Emulation.setDeviceMetricsOverride', {
        width: Math.round(width / scale),
        height: Math.round(height / scale),
        deviceScaleFactor: scale,
        mobile: false,
      })
      .catch(() => {})
  }

  // One op from the DLL. Page work for one view runs in order, as the DLL sent it.
  function onOp(conn, message) {
    relay.ops.push(message)
    const send = conn.send
    const view = conn.views.get(message.view)
    const inOrder = (work) => {
      if (!view) return
      view.queue = view.queue.then(work).catch((error) => log(`view ${view.id} ${message.op}: ${error.message}`))
    }
    switch (message.op) {
      case 'environment':
        ensureBrowser().then(
          () => send({ ev: 'ready' }),
          (error) => send({ ev: 'environmentFailed', error: error.message }),
        )
        break
      case 'createView':
        createView(conn, message).then(
          () => send({ ev: 'viewCreated', view: message.view }),
          (error) => send({ ev: 'viewFailed', view: message.view, error: error.message }),
        )
        break
      case 'addScript':
        inOrder(async () => {
          // Every frame, before the document's own scripts, as WebView2 runs them.
          await view.page.addInitScript(message.script)
          send({ ev: 'scriptAdded', view: view.id, id: message.id })
        })
        break
      case 'filter':
        if (view) view.filters.push(message.uri)
        break
      case 'navigate':
        inOrder(() => void view.page.goto(message.url).catch(() => {}))
        break
      case 'reload':
        inOrder(() => void view.page.reload().catch(() => {}))
        break
      case 'post':
        inOrder(() =>
          view.page.evaluate((json) => window.__valdrenStandinDeliver && window.__valdrenStandinDeliver(json), message.json),
        )
        break
      case 'bounds':
        if (view) {
          view.metrics = { width: message.width, height: message.height, scale: message.scale || 1 }
          inOrder(() => applyMetrics(view))
        }
        break
      case 'visible':
        if (view) view.visible = message.visible
        break
      case 'focus':
        if (view) view.focus++
        break
      case 'parentMoved':
        if (view) view.parentMoves++
        break
      case 'background':
        inOrder(() =>
          view.cdp.send('Emulation.setDefaultBackgroundColorOverride', {
            color: { r: message.r, g: message.g, b: message.b, a: message.a / 255 },
          }),
        )
        break
      case 'navigationDecision':
        conn.answered('nav', message)
        break
      case 'respond':
      case 'newWindowDecision':
        conn.answered('req', message)
        break
      case 'closeView':
        if (view) closeView(view)
        break
      case 'fault':
        relay.faults.push(message.text)
        log(`stand-in fault: ${message.text}`)
        break
      default:
        log(`unknown op from the stand-in: ${JSON.stringify(message)}`)
    }
  }

  const sockets = new Set()
  const server = net.createServer((socket) => {
    const conn = connection(socket)
    sockets.add(socket)
    socket.on('close', () => {
      sockets.delete(socket)
      conn.gone()
    })
    socket.setNoDelay(true)
    let buffer = ''
    socket.setEncoding('utf8')
    socket.on('data', (chunk) => {
      buffer += chunk
      for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        const line = buffer.slice(0, end)
        buffer = buffer.slice(end + 1)
        let message
        try {
          message = JSON.parse(line)
        } catch {
          log(`a line from the stand-in that is not JSON: ${line.slice(0, 200)}`)
          continue
        }
        onOp(conn, message)
      }
    })
    socket.on('error', () => {})
  })
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve))
  relay.port = server.address().port
  relay.address = `127.0.0.1:${relay.port}`

  // The next view to open.
  relay.waitForNewView = (timeout = 120000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no new web view within ${timeout} ms`)), timeout)
      relay.viewWaiters.push((view) => {
        clearTimeout(timer)
        resolve(view)
      })
    })
  // An open view, or the next to open.
  relay.waitForView = (timeout = 120000) => {
    const open = [...relay.views.values()].find((v) => !v.closed)
    return open ? Promise.resolve(open) : relay.waitForNewView(timeout)
  }
  // The renderer of a view dies as a crashed one would.
  relay.crashRenderer = async (view) => {
    await view.cdp.send('Page.crash').catch(() => {})
  }
  // The whole browser process dies.
  relay.crashBrowser = async () => {
    const session = await relay.browser.newBrowserCDPSession()
    await session.send('Browser.crash').catch(() => {})
  }
  relay.close = async () => {
    relay.closing = true
    for (const socket of sockets) socket.destroy()
    await new Promise((resolve) => server.close(resolve))
    if (relay.browser) await relay.browser.close().catch(() => {})
  }
  return relay
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const headed = process.argv.includes('--headed')
  const portAt = process.argv.indexOf('--port')
  const port = portAt > 0 ? Number(process.argv[portAt + 1]) : 0
  const relay = await startRelay({ headed, port, log: (line) => console.error(`relay: ${line}`) })
  console.log(`relay listening on ${relay.address}`)
  const stop = async () => {
    await relay.close()
    process.exit(0)
  }
  process.on('SIGINT', stop)
  process.on('SIGTERM', stop)
}

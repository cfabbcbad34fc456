// Drives the bridge from inside the launcher's real web view and reports what came back through the
// console (test builds copy console messages to standard output) as "VALDREN-TEST <json>" lines.
const ipc = window.__VALDREN_IPC__

const outcome = (promise) =>
  promise.then(
    (ok) => ({ ok }),
    (err) => ({ err })
  )
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const within = (promise, ms) => Promise.race([promise, sleep(ms).then(() => 'timed out')])

function report(stage, fields) {
  const line = JSON.stringify({ stage, ...fields })
  document.getElementById('report').textContent += line + '\n'
  console.log('VALDREN-TEST ' + line)
}

// The events of one emit burst must arrive complete and in order.
async function eventRound() {
  const received = []
  let done
  const all = new Promise((resolve) => (done = resolve))
  const handler = ipc.transformCallback((e) => {
    received.push(e)
    if (received.length === 20) done()
  })
  const eventId = await ipc.invoke('plugin:event|listen', { event: 'test:ping', target: { kind: 'Any' }, handler })
  const emits = []
  for (let n = 0; n < 20; n++) emits.push(ipc.invoke('plugin:event|emit', { event: 'test:ping', payload: { n } }))
  await Promise.all(emits)
  const finished = await within(all, 5000)
  await ipc.invoke('plugin:event|unlisten', { event: 'test:ping', eventId })
  await ipc.invoke('plugin:event|emit', { event: 'test:ping', payload: { n: 'after unlisten' } })
  await sleep(200)
  ipc.unregisterCallback(handler)
  return {
    eventId,
    finished: finished === 'timed out' ? finished : 'all',
    count: received.length,
    first: received[0],
    order: received.map((e) => e.payload.n)
  }
}

// A command running on a worker thread: its events and then its answer reach the page in the order
// the task produced them. The test serves the checksum list; none of the files exist.
async function workerRound() {
  const query = new URLSearchParams(location.search)
  const checksumJsonUrl = query.get('checksums')
  if (!checksumJsonUrl) return null
  const seen = []
  const handler = ipc.transformCallback((e) => seen.push(e.payload))
  const eventId = await ipc.invoke('plugin:event|listen', { event: 'test:verify', target: { kind: 'Any' }, handler })
  const answer = await outcome(
    ipc.invoke('verify_install_checksums', {
      checksumJsonUrl,
      installPath: query.get('installPath'),
      eventName: 'test:verify'
    })
  )
  const atAnswer = seen.length
  await ipc.invoke('plugin:event|unlisten', { event: 'test:verify', eventId })
  ipc.unregisterCallback(handler)
  const checked = seen.filter((p) => p.type === 'progress').map((p) => p.checked)
  return {
    answer: answer.ok ? { all_ok: answer.ok.all_ok, missing: answer.ok.missing.length } : answer,
    eventsBeforeAnswer: atAnswer,
    first: seen[0] && seen[0].type,
    last: seen[seen.length - 1] && seen[seen.length - 1].type,
    progressInOrder: checked.length > 0 && checked.every((c, i) => c === i + 1),
    progress: checked.length
  }
}

// The page may reach only its own origin and the community API: the test's loopback server is
// neither, so the page's content policy refuses the fetch that the native side above was allowed.
async function fetchRound() {
  const url = new URLSearchParams(location.search).get('checksums')
  if (!url) return null
  try {
    const response = await fetch(url)
    return { status: response.status, entries: Object.keys(await response.json()).length }
  } catch (err) {
    return { error: String(err) }
  }
}

// What the page's content policy refuses a script that got into the page: eval and its kin, inline
// script and inline event handlers. Each refusal is also reported as a violation.
async function policyRound() {
  const violations = []
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective))
  const runs = (f) => {
    try {
      return f() === 2
    } catch {
      return false
    }
  }
  const evalRan = runs(() => (0, eval)('1 + 1'))
  const functionRan = runs(() => new Function('return 2')())
  const inline = document.createElement('script')
  inline.textContent = 'window.__inlineRan = true'
  document.head.appendChild(inline)
  const handler = document.createElement('img')
  handler.setAttribute('onerror', 'window.__handlerRan = true')
  handler.src = 'data:,broken'
  document.body.appendChild(handler)
  await sleep(300)
  return {
    evalRan,
    functionRan,
    inlineRan: !!window.__inlineRan,
    handlerRan: !!window.__handlerRan,
    refused: [...new Set(violations)].sort()
  }
}

// A message with a wrong key must not run; one without a command is answered with an error.
async function forgery() {
  const port = window.webkit.messageHandlers.valdren
  port.postMessage(JSON.stringify({ key: '0'.repeat(32), id: 1e6, cmd: 'set_flag', args: { name: 'forged' } }))
  port.postMessage(JSON.stringify({ id: 1e6 + 1, cmd: 'set_flag', args: { name: 'forged' } }))
  port.postMessage({ cmd: 'set_flag', args: { name: 'forged' } })
  await sleep(300)
  return (await outcome(ipc.invoke('has_flag', { name: 'forged' }))).ok
}

// Leaving the app's origin must not work; the page stays.
async function navigation() {
  const before = location.href
  for (const target of ['file:///etc/hostname', 'about:blank', 'data:text/html,<p>x</p>']) {
    try {
      location.href = target
    } catch {
      // refused either way
    }
    await sleep(150)
  }
  return { stayed: location.href === before && !!window.__VALDREN_IPC__ }
}

async function main() {
  const seenBefore = await outcome(ipc.invoke('has_flag', { name: 'window_test_seen' }))
  await ipc.invoke('set_flag', { name: 'window_test_seen' })
  report('bridge', {
    version: await outcome(ipc.invoke('plugin:app|version')),
    seenBefore,
    events: await eventRound(),
    worker: await workerRound(),
    fetched: await fetchRound(),
    policy: await policyRound(),
    refused: await outcome(ipc.invoke('plugin:window|close')),
    unknownGroup: await outcome(ipc.invoke('plugin:fs|read_file', { path: '/etc/passwd' })),
    unknownCommand: await outcome(ipc.invoke('no_such_command')),
    badArgs: await outcome(ipc.invoke('has_flag', {})),
    badOpen: await outcome(ipc.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' })),
    unserializable: await outcome(ipc.invoke('has_flag', { name: 1n })),
    innerSize: await outcome(ipc.invoke('plugin:window|inner_size', { label: 'main' })),
    title: await outcome(ipc.invoke('plugin:window|title')),
    forgedRan: await forgery(),
    navigation: await navigation(),
    bridgeWritable: (() => {
      try {
        window.__VALDREN_IPC__ = null
      } catch {
        // frozen in strict mode
      }
      return window.__VALDREN_IPC__ === null
    })()
  })
  document.getElementById('state').textContent = 'kész'

  // Dialogs: the test closes them from outside; window.alert goes through the same message box.
  window.alert('Figyelmeztetés a teszttől')
  const answer = await outcome(
    ipc.invoke('plugin:dialog|message', { message: 'Teszt üzenet', title: 'Valdren', kind: 'error' })
  )
  report('dialog', { answer })
}

main().catch((err) => report('failed', { error: String(err && err.stack ? err.stack : err) }))

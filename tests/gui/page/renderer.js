// Checks the window's renderer rules from inside the real web view and reports through the console
// as "VALDREN-TEST <json>" lines: addresses a script tries to open on its own stay shut, and every
// load of the page says so, so a test can see it come back after its renderer died.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function report(stage, fields) {
  console.log('VALDREN-TEST ' + JSON.stringify({ stage, ...fields }))
}

async function main() {
  const before = location.href
  // Without a player's click, none of these may reach the system browser.
  location.href = 'https://forum.valdren.invalid/scripted'
  await sleep(150)
  window.open('https://forum.valdren.invalid/popup', '_blank')
  await sleep(150)
  document.getElementById('go').click()
  await sleep(150)
  const form = document.createElement('form')
  form.action = 'https://forum.valdren.invalid/form'
  document.body.appendChild(form)
  try {
    form.submit()
  } catch {
    // refused either way
  }
  await sleep(300)
  const invoked = await window.__VALDREN_IPC__
    .invoke('plugin:opener|open_url', { url: 'https://forum.valdren.invalid/invoked' })
    .then(() => 'opened', (err) => String(err))
  report('renderer', {
    invoked,
    load: Math.random().toString(36).slice(2),
    stayed: location.href === before,
    bridge: typeof window.__VALDREN_IPC__?.invoke === 'function',
    version: await window.__VALDREN_IPC__.invoke('plugin:app|version').catch((err) => 'error: ' + err)
  })
}

main().catch((err) => report('failed', { error: String(err && err.stack ? err.stack : err) }))

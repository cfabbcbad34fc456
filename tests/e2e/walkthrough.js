// Watches the real launcher window while the test walks through it with the real mouse. Each time a
// new screen has settled it reports what the player sees as one console line "VALDREN-E2E {json}":
// the sidebar's links (where they are, whether they show and whether a click would reach them), any
// sideways overflow, the content column's scrolling, whether Home's main button is in sight without
// scrolling, and where the screen's own controls are. The
// test reads the line, takes its screenshot and clicks where the report says.
// The test puts its settings in window.__E2E__ ahead of this file: settleMs, how long a screen must
// stay the same before it is reported.
(() => {
  const config = window.__E2E__ || {}
  const report = (stage, extra = {}) => console.log('VALDREN-E2E ' + JSON.stringify({ stage, ...extra }))
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  const text = (el) => (el.textContent || '').replace(/\s+/g, ' ').trim()
  const wrapper = () => document.querySelector('.page-wrapper')

  const shownModal = (id) => {
    const modal = document.getElementById(id)
    return modal && modal.classList.contains('show') && getComputedStyle(modal).display === 'block' ? modal : null
  }
  const button = (label, within = document) =>
    [...within.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled) || null
  const loaded = (img) => img && img.complete && img.naturalWidth > 0
  // Whatever the page's content policy refused the page itself: the API's pictures and requests, the
  // page's own chunks, fonts and styles must all pass it.
  const refused = []
  document.addEventListener('securitypolicyviolation', (e) => refused.push(`${e.effectiveDirective} ${e.blockedURI}`))

  // The screen the player sees now, once it has everything it waits for; null while something is
  // still loading or a dialog is coming or going.
  function screen() {
    const terms = shownModal('tosModal')
    // The terms dialog shows from the start; it is reported once the Home view under it is ready.
    if (terms) {
      if (view() !== 'home') return null
      return terms.querySelector('.form-check-input').checked ? 'terms-ticked' : 'terms'
    }
    if (shownModal('uninstallModal')) return 'uninstall'
    if (document.querySelector('.modal.show, .modal-backdrop')) return null
    return view()
  }

  // The routed view, once it shows what it waits for.
  function view() {
    const body = document.querySelector('.page-wrapper .page-body')
    if (!body) return null
    switch (location.pathname) {
      case '/':
        return button('Játék indítása') && document.querySelector('.badge .fa-user-group') ? 'home' : null
      case '/news': {
        const pictures = [...document.querySelectorAll('.news-card img.news-img')]
        if (!pictures.length || !pictures.every(loaded)) return null
        return wrapper().scrollTop > 0 ? 'news-scrolled' : 'news'
      }
      case '/chart':
        return document.querySelector('.apexcharts-svg') && !body.querySelector('.placeholder') ? 'chart' : null
      case '/settings':
        return /^v\d/.test(text(body.querySelector('.client-version'))) && /^v\d/.test(text(body.querySelector('.launcher-version')))
          ? 'settings'
          : null
    }
    return null
  }

  const centre = (el) => {
    const r = el.getBoundingClientRect()
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }
  }

  // Where the screen's own controls are, by the name the test clicks them by.
  function targets(name) {
    const out = {}
    const add = (key, el) => el && (out[key] = centre(el))
    if (name === 'terms') add('checkbox', document.querySelector('#tosModal .form-check-input'))
    if (name === 'terms-ticked') add('Folytatás', button('Folytatás', document.getElementById('tosModal')))
    if (name === 'settings') add('Kliens eltávolítása', button('Kliens eltávolítása'))
    if (name === 'uninstall') add('Mégse', button('Mégse', document.getElementById('uninstallModal')))
    return out
  }

  function measure(name) {
    const root = document.documentElement
    const column = wrapper()
    const collapse = document.querySelector('aside .navbar-collapse')
    const links = [...document.querySelectorAll('aside .navbar-nav .nav-link')].map((link) => {
      const r = link.getBoundingClientRect()
      const { x, y } = centre(link)
      const hit = document.elementFromPoint(x, y)
      return {
        title: text(link),
        x,
        y,
        shown:
          r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
          getComputedStyle(link).visibility === 'visible',
        reachable: !!hit && link.contains(hit)
      }
    })
    const active = document.querySelector('aside .nav-item.active')
    const main = name === 'home' ? button('Játék indítása') : null
    const inside = (r) => r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight
    return {
      path: location.pathname,
      viewport: { width: innerWidth, height: innerHeight, wide: matchMedia('(min-width: 992px)').matches },
      menuShown: !!collapse && getComputedStyle(collapse).display !== 'none',
      links,
      active: active ? text(active) : null,
      overflow: {
        document: root.scrollWidth - root.clientWidth,
        body: document.body.scrollWidth - document.body.clientWidth,
        column: column.scrollWidth - column.clientWidth
      },
      column: { scrollTop: column.scrollTop, scrollHeight: column.scrollHeight, clientHeight: column.clientHeight },
      main: main ? { shown: inside(main.getBoundingClientRect()) } : null,
      targets: targets(name),
      refused: refused.slice()
    }
  }

  // A screen (and, scrolled, its position) that stayed the same through the settle time.
  const signature = () => {
    const name = screen()
    return name && `${name}@${wrapper()?.scrollTop ?? 0}`
  }

  // While nothing is recognised, says now and then what the page shows, for the test's failure report.
  let quietSince = Date.now()
  const waiting = () => {
    if (Date.now() - quietSince < 5000) return
    quietSince = Date.now()
    const body = document.querySelector('.page-wrapper')
    console.log('VALDREN-E2E-WAITING ' + JSON.stringify({ path: location.pathname, page: body ? text(body).slice(0, 200) : null }))
  }

  async function watch() {
    let last = null
    for (;;) {
      const seen = signature()
      if (seen) quietSince = Date.now()
      else waiting()
      const name = seen && seen.split('@')[0]
      if (name && name !== last) {
        await painted()
        await sleep(config.settleMs || 0)
        if (signature() === seen) {
          last = name
          report(name, measure(name))
        }
      }
      await sleep(50)
    }
  }

  const begin = () => watch().catch((err) => report('failed', { error: String(err && err.message ? err.message : err) }))
  if (document.readyState === 'complete') begin()
  else window.addEventListener('load', begin)
})()

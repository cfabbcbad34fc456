// The built document starts the page's script only once the window has shown the prerendered
// frame. The entry and its imports are parsed and run on the engine's main thread; started at
// once, that work held the first frame back from the screen by about a tenth of a second on two
// cores. A small classic script (the content policy allows no inline one) imports the entry after
// two animation frames, the first of them painted, or after half a second where the page is hidden
// and draws no frames. Nothing the player sees waits for it: the frame is App's own first view.
import { createHash } from 'node:crypto'

const HIDDEN_PAGE_DELAY_MS = 500

function starterSource(entryUrl) {
  const url = JSON.stringify(entryUrl)
  return `(() => {
  let started = false
  const start = () => {
    if (started) return
    started = true
    import(${url})
  }
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(start)))
  setTimeout(start, ${HIDDEN_PAGE_DELAY_MS})
})()
`
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

export default function startAfterFirstFrame() {
  let base = '/'
  return {
    name: 'valdren-start-after-first-frame',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      base = config.base
    },
    generateBundle(_, bundle) {
      const document = bundle['index.html']
      const entries = Object.values(bundle).filter((c) => c.type === 'chunk' && c.isEntry)
      if (!document || entries.length !== 1) throw new Error('the build has no index.html with one entry script')
      const entryUrl = base + entries[0].fileName
      const html = String(document.source)
      const tag = new RegExp(`<script type="module"[^>]*\\ssrc="${escapeRegExp(entryUrl)}"[^>]*></script>\\n?`)
      if (!tag.test(html)) throw new Error(`index.html does not load ${entryUrl} as a module script`)

      const source = starterSource(entryUrl)
      const hash = createHash('sha256').update(source).digest('base64url').slice(0, 8)
      const fileName = `assets/start-${hash}.js`
      this.emitFile({ type: 'asset', fileName, source })
      // The preload hints for the entry's imports go too: the entry names them itself when it starts,
      // and the engine fetched a preloaded one a second time then.
      document.source = html
        .replace(tag, `<script defer src="${base}${fileName}"></script>\n`)
        .replace(/[ \t]*<link rel="modulepreload"[^>]*>\n?/g, '')
    }
  }
}

// Writes the frame App first shows (src/shell.js renders it on the server side of Vue) into the
// built index.html, so the window's first frame is the sidebar and the loading screen instead of
// an empty page that waits for the whole script. The icon library would only turn the icons into
// SVG once the script runs, so they are written here as the SVG it makes.
import { createServer } from 'vite'
import vue from '@vitejs/plugin-vue'
import { subset } from './fontawesome-subset.js'

const ICON = /<i class="fa-solid fa-([a-z0-9-]+)"><\/i>/g

function iconSvg(icons, name) {
  const def = icons[name]
  if (!def || typeof def[4] !== 'string') throw new Error(`the frame names the icon "${name}", which is not among the page's solid icons`)
  const [width, height, , , pathData] = def
  return (
    `<i><svg class="svg-inline--fa fa-${name}" data-prefix="fas" data-icon="${name}" role="img" viewBox="0 0 ${width} ${height}" aria-hidden="true">` +
    `<path fill="currentColor" d="${pathData}"></path></svg></i>`
  )
}

function withIcons(markup, icons) {
  const out = markup.replace(ICON, (_, name) => iconSvg(icons, name))
  const left = /<i\b[^>]*\bfa-/.exec(out)
  if (left) throw new Error(`the frame has an icon written in a way the build does not render: ${left[0]}`)
  return out
}

export default function prerenderShell({ uiDir, srcDir }) {
  return {
    name: 'valdren-prerender-shell',
    apply: 'build',
    async transformIndexHtml(html) {
      const server = await createServer({
        configFile: false,
        root: uiDir,
        logLevel: 'error',
        appType: 'custom',
        server: { middlewareMode: true, hmr: false, ws: false },
        plugins: [vue()],
        resolve: { alias: { '@': srcDir } },
        // Only src/shell.js is loaded, on the server side: nothing to scan or pre-bundle.
        optimizeDeps: { noDiscovery: true, include: [] }
      })
      try {
        const { renderShell } = await server.ssrLoadModule('/src/shell.js')
        const shell = withIcons(await renderShell(), subset(srcDir).fas)
        if (!shell.startsWith('<div class="page">')) throw new Error('the frame does not start with App\'s <div class="page">')
        if (!html.includes('<div id="app"></div>')) throw new Error('index.html has no empty <div id="app"></div> for the frame')
        // Only a picture until App mounts: a click on one of its links would load the whole document
        // again, past the navigation guard.
        const inert = shell.replace('<div class="page">', '<div class="page" inert>')
        return html.replace('<div id="app"></div>', () => `<div id="app">${inert}</div>`)
      } finally {
        await server.close()
      }
    }
  }
}

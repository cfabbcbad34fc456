// Writes the frame App first shows (src/shell.js renders it on the server side of Vue) into the
// built index.html, so the window's first frame is the sidebar and the loading screen instead of
// an empty page that waits for the whole script. Its icons are the same inline SVG the templates
// are built with (build/inlineIcons.js).
import { createServer } from 'vite'
import vue from '@vitejs/plugin-vue'
import inlineIcons from './inlineIcons.js'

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
        plugins: [inlineIcons({ srcDir }), vue()],
        resolve: { alias: { '@': srcDir } },
        // Only src/shell.js is loaded, on the server side: nothing to scan or pre-bundle.
        optimizeDeps: { noDiscovery: true, include: [] }
      })
      try {
        const { renderShell } = await server.ssrLoadModule('/src/shell.js')
        const shell = await renderShell()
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

// The UI kit ships thousands of rules (Bootstrap's utilities, every button, badge and navbar
// variant) of which the page uses a few hundred, and the stylesheet holds up the first paint.
// This PostCSS step keeps, of the page's main stylesheet, only the rules whose class names, ids,
// tags and attributes appear somewhere the page can take them from:
//   - the page's own sources (templates, scripts, the document);
//   - the scripts of the kit's modal, which set classes on the dialog, the backdrop and <body>;
//   - `safelist`, for names put together at run time (the server-chosen badge colours, the chart
//     and icon libraries' elements).
// A region between "purgecss start ignore" and "purgecss end ignore" comments is kept whole; the
// page's own rules sit in one, as news texts from the server carry classes of their own.
//
// Only build output is cut: the development server keeps every rule, so a class just typed into a
// template shows at once. tests/browser/kit-purge.test.mjs compares every view with and without.
import path from 'node:path'
import { createRequire } from 'node:module'
import { PurgeCSS } from 'purgecss'

const require = createRequire(import.meta.url)

// What the kit's modal script (bootstrap/js/dist/modal.js) loads besides itself.
function modalScripts() {
  const dist = path.dirname(require.resolve('bootstrap/js/dist/modal.js'))
  return [`${dist}/modal.js`, `${dist}/base-component.js`, `${dist}/dom/*.js`, `${dist}/util/*.js`].map((glob) => glob.split(path.sep).join('/'))
}

export function purgeKit({ stylesheet, content, safelist }) {
  return {
    postcssPlugin: 'valdren-purge-kit',
    async Once(root, { result, postcss }) {
      if (path.resolve(result.opts.from ?? '') !== path.resolve(stylesheet)) return
      const [purged] = await new PurgeCSS().purge({
        content: [...content, ...modalScripts()],
        css: [{ raw: root.toString() }],
        safelist
      })
      root.removeAll()
      root.append(postcss.parse(purged.css, { from: result.opts.from }).nodes)
    }
  }
}

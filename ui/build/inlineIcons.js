// The page's icons are Font Awesome's, written as `<i class="fa-solid fa-NAME …">` in the
// templates. This plugin turns each such element into the inline SVG Font Awesome's own script
// would have made of it, before Vue compiles the template, so the page runs no icon library and
// lays nothing out to find its icons. The SVG nests inside the i element as the library's "nest"
// mode put it: the icon's name and the fa- modifiers (fa-spin, fa-4x) go onto the SVG, every
// other class stays on the i element.
//
// An icon whose name is known only at run time (a table of icons in a component's script) is
// drawn by src/components/FaIcon.js from the module "virtual:fontawesome-icons", which holds
// only the icons named outside the templates.
//
// Icon names must appear literally in the sources; an i element with a Font Awesome class that
// the plugin cannot render stops the build.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'

const VIRTUAL_ID = 'virtual:fontawesome-icons'
const RESOLVED_ID = '\0' + VIRTUAL_ID
const require = createRequire(import.meta.url)
const PREFIXES = { 'fa-solid': 'fas', 'fa-brands': 'fab' }
const NAME = /\bfa-([a-z0-9]+(?:-[a-z0-9]+)*)/g

// The packs are plain scripts: the icon table sits between "var icons = {" and the matching "};".
export function readPack(file) {
  const text = fs.readFileSync(file, 'utf8')
  const start = text.indexOf('var icons = {')
  if (start < 0) throw new Error(`no icon table in ${file}`)
  const open = text.indexOf('{', start)
  const close = text.indexOf('\n  };', open)
  return JSON.parse(text.slice(open, close + 4).trim().replace(/;$/, ''))
}

// Maps each name (an icon's own name or one of its aliases) to [its own name, width, height, path].
function byName(icons) {
  const map = new Map()
  for (const [name, [width, height, aliases, , pathData]] of Object.entries(icons)) {
    if (typeof pathData !== 'string') continue
    map.set(name, [name, width, height, pathData])
    for (const alias of aliases) if (typeof alias === 'string' && !map.has(alias)) map.set(alias, [name, width, height, pathData])
  }
  return map
}

let packs = null
function loadPacks() {
  if (!packs) {
    const dist = path.dirname(require.resolve('@fortawesome/fontawesome-free/package.json'))
    packs = { fas: byName(readPack(path.join(dist, 'js/solid.js'))), fab: byName(readPack(path.join(dist, 'js/brands.js'))) }
  }
  return packs
}

// Splits one i element's classes as the library did: { prefix, icon, svgClasses, otherClasses },
// or throws with what is wrong. `icon` is [own name, width, height, path].
export function parseIconClasses(classText) {
  const classes = classText.split(/\s+/).filter(Boolean)
  const prefixes = classes.filter((c) => c in PREFIXES)
  if (prefixes.length !== 1) throw new Error(`"${classText}" names ${prefixes.length ? 'more than one' : 'no'} icon set (fa-solid or fa-brands)`)
  const prefix = PREFIXES[prefixes[0]]
  const pack = loadPacks()[prefix]
  const named = classes.filter((c) => c.startsWith('fa-') && pack.has(c.slice(3)))
  if (named.length !== 1) throw new Error(`"${classText}" names ${named.length ? 'more than one' : 'no'} icon of ${prefixes[0]}`)
  const icon = pack.get(named[0].slice(3))
  const rest = classes.filter((c) => c !== prefixes[0] && c !== named[0])
  return {
    prefix,
    icon,
    svgClasses: ['svg-inline--fa', `fa-${icon[0]}`, ...rest.filter((c) => c.startsWith('fa-'))],
    otherClasses: rest.filter((c) => !c.startsWith('fa-'))
  }
}

export function svgMarkup({ prefix, icon: [name, width, height, pathData], svgClasses }) {
  return (
    `<svg class="${svgClasses.join(' ')}" data-prefix="${prefix}" data-icon="${name}" role="img" viewBox="0 0 ${width} ${height}" aria-hidden="true">` +
    `<path fill="currentColor" d="${pathData}"></path></svg>`
  )
}

const ICON_ELEMENT = /<i\b([^>]*?)\sclass="([^"]*)"([^>]*?)(?:\s*\/>|>\s*<\/i>)/g

// Renders every Font Awesome i element of a piece of markup (a template, or the prerendered frame).
export function inlineIcons(markup, where = 'the markup') {
  const out = markup.replace(ICON_ELEMENT, (whole, before, classText, after) => {
    if (!/(?:^|\s)fa-(?:solid|brands)(?:\s|$)/.test(classText)) return whole
    let parsed
    try {
      parsed = parseIconClasses(classText)
    } catch (err) {
      throw new Error(`${where}: ${err.message}`)
    }
    const kept = parsed.otherClasses.length ? ` class="${parsed.otherClasses.join(' ')}"` : ''
    return `<i${before}${kept}${after}>${svgMarkup(parsed)}</i>`
  })
  const left = /<i\b[^>]*\bfa-(?:solid|brands)\b[^>]*>/.exec(out)
  if (left) throw new Error(`${where} has an icon written in a way the build does not render: ${left[0]}`)
  return out
}

// The part of a single-file component between its first <template> and its last </template>.
function templateRange(code) {
  const start = code.indexOf('<template')
  const end = code.lastIndexOf('</template>')
  return start < 0 || end < start ? null : [start, end]
}

function sourceFiles(dir) {
  const out = []
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name)
    if (entry.isDirectory()) out.push(...sourceFiles(full))
    else if (/\.(vue|js|mjs|ts)$/.test(entry.name)) out.push(full)
  }
  return out
}

// Icons named in scripts (outside the templates), which FaIcon draws at run time:
// { fas: { name: [width, height, path] }, fab: { … } }.
export function scriptIcons(srcDir) {
  const chosen = { fas: {}, fab: {} }
  for (const file of sourceFiles(srcDir)) {
    let text = fs.readFileSync(file, 'utf8')
    const range = file.endsWith('.vue') ? templateRange(text) : null
    if (range) text = text.slice(0, range[0]) + text.slice(range[1])
    for (const m of text.matchAll(NAME)) {
      for (const prefix of ['fas', 'fab']) {
        const hit = loadPacks()[prefix].get(m[1])
        if (hit) chosen[prefix][hit[0]] = hit.slice(1)
      }
    }
  }
  return chosen
}

export default function inlineIconsPlugin({ srcDir }) {
  return {
    name: 'valdren-inline-icons',
    enforce: 'pre',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null
    },
    load(id) {
      return id === RESOLVED_ID ? `export default ${JSON.stringify(scriptIcons(srcDir))}\n` : null
    },
    transform(code, id) {
      if (!id.endsWith('.vue')) return null
      const range = templateRange(code)
      if (!range) return null
      const template = inlineIcons(code.slice(range[0], range[1]), id)
      return { code: code.slice(0, range[0]) + template + code.slice(range[1]), map: null }
    }
  }
}

// Font Awesome's packs hold every icon (well over a megabyte of path data), while the page uses a
// few dozen. This plugin scans the page's sources for `fa-NAME` class names, takes only those
// icons out of the solid and brands packs of @fortawesome/fontawesome-free, and serves them as the
// module "virtual:fontawesome-icons". The i elements are turned into inline SVG by the kit's own
// core (js/fontawesome.js), which main.js loads.
//
// Icon names must appear literally in a .vue or .js file under src/ (in a template, a class
// string or a table of icons); a name glued together at run time would not be found.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'

const VIRTUAL_ID = 'virtual:fontawesome-icons'
const RESOLVED_ID = '\0' + VIRTUAL_ID
const require = createRequire(import.meta.url)

// The packs are plain scripts: the icon table sits between "var icons = {" and the matching "};".
export function readPack(file) {
  const text = fs.readFileSync(file, 'utf8')
  const start = text.indexOf('var icons = {')
  if (start < 0) throw new Error(`no icon table in ${file}`)
  const open = text.indexOf('{', start)
  const close = text.indexOf('\n  };', open)
  return JSON.parse(text.slice(open, close + 4).trim().replace(/;$/, ''))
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

export function usedNames(srcDir) {
  const names = new Set()
  for (const file of sourceFiles(srcDir)) {
    for (const m of fs.readFileSync(file, 'utf8').matchAll(/\bfa-([a-z0-9]+(?:-[a-z0-9]+)*)/g)) names.add(m[1])
  }
  return names
}

// Maps each name (an icon's own name or one of its aliases) to the icon's entry.
function byName(icons) {
  const map = new Map()
  for (const [name, def] of Object.entries(icons)) {
    map.set(name, [name, def])
    for (const alias of def[2]) if (typeof alias === 'string' && !map.has(alias)) map.set(alias, [name, def])
  }
  return map
}

export function subset(srcDir) {
  const dist = path.dirname(require.resolve('@fortawesome/fontawesome-free/package.json'))
  const packs = {
    fas: byName(readPack(path.join(dist, 'js/solid.js'))),
    fab: byName(readPack(path.join(dist, 'js/brands.js')))
  }
  const chosen = { fas: {}, fab: {} }
  for (const name of usedNames(srcDir)) {
    for (const prefix of ['fas', 'fab']) {
      const hit = packs[prefix].get(name)
      if (hit) chosen[prefix][hit[0]] = hit[1]
    }
  }
  return chosen
}

export default function fontawesomeSubset({ srcDir }) {
  return {
    name: 'valdren-fontawesome-subset',
    resolveId(id) {
      return id === VIRTUAL_ID ? RESOLVED_ID : null
    },
    load(id) {
      if (id !== RESOLVED_ID) return null
      const chosen = subset(srcDir)
      const defs = []
      for (const [prefix, icons] of Object.entries(chosen)) {
        for (const [iconName, icon] of Object.entries(icons)) defs.push({ prefix, iconName, icon })
      }
      return `export default ${JSON.stringify(defs)}\n`
    }
  }
}

// Prints what the built page (dist/) weighs, file by file, raw and gzipped (gzip -9), the total,
// and what the first view (Home, with the frame) needs before it can paint: the document, the
// scripts and stylesheets it loads, the modules those scripts import statically, and the fonts
// the stylesheets name. The document's own starter imports the entry once the frame has painted;
// the Home view waits for it, so it counts. Chunks that are only imported dynamically from the
// page's modules (the other views, the chart library, moment) and the pictures are left out of
// that figure: nothing waits for them.
// With --check the targets are enforced: the exit status is 1 when either figure is over.
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'

const TOTAL_LIMIT_KIB = 450
const FIRST_VIEW_LIMIT_KIB = 200

const dist = fileURLToPath(new URL('../dist/', import.meta.url))
const files = []
;(function walk(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name)
    if (e.isDirectory()) walk(full)
    else files.push(full)
  }
})(dist)

const gzipped = new Map()
const gzSize = (file) => {
  if (!gzipped.has(file)) gzipped.set(file, zlib.gzipSync(fs.readFileSync(file), { level: 9 }).length)
  return gzipped.get(file)
}

// Addresses in the built files are absolute ("/assets/x.js") or relative to the referring file.
const resolve = (from, ref) =>
  ref.startsWith('/') ? path.join(dist, ref) : path.join(path.dirname(from), ref.replace(/^\.\//, ''))

function firstViewFiles() {
  const index = path.join(dist, 'index.html')
  const needed = new Set([index])
  const queue = []
  const html = fs.readFileSync(index, 'utf8')
  for (const m of html.matchAll(/<(?:script|link)\b[^>]*?\b(?:src|href)="([^"]+)"/g)) queue.push(resolve(index, m[1]))
  // The document's own scripts: the starter among them imports the entry dynamically.
  const starters = new Set(queue)
  while (queue.length) {
    const file = queue.shift()
    if (needed.has(file) || !fs.existsSync(file)) continue
    needed.add(file)
    const text = fs.readFileSync(file, 'utf8')
    if (file.endsWith('.js')) {
      // Static imports and re-exports only; `import("./x.js")` is a chunk fetched later.
      for (const m of text.matchAll(/\b(?:import|export)\s*(?:[^'"();]*?\bfrom\s*)?["'](\.{1,2}\/[^"']+\.js)["']/g)) {
        queue.push(resolve(file, m[1]))
      }
      if (starters.has(file)) {
        for (const m of text.matchAll(/\bimport\(\s*["']([^"']+\.js)["']\s*\)/g)) queue.push(resolve(file, m[1]))
      }
    } else if (file.endsWith('.css')) {
      for (const m of text.matchAll(/url\(\s*["']?([^"')]+\.woff2?)["']?\s*\)/g)) queue.push(resolve(file, m[1]))
    }
  }
  return needed
}

const kib = (n) => (n / 1024).toFixed(1).padStart(8)
const first = firstViewFiles()
let raw = 0
let gz = 0
let firstGz = 0
for (const file of files.sort()) {
  const size = fs.statSync(file).size
  raw += size
  gz += gzSize(file)
  if (first.has(file)) firstGz += gzSize(file)
  const mark = first.has(file) ? '*' : ' '
  console.log(`${kib(size)} KiB ${kib(gzSize(file))} KiB gz ${mark} ${path.relative(dist, file)}`)
}
console.log(`${kib(raw)} KiB ${kib(gz)} KiB gz   whole page, ${files.length} files (limit ${TOTAL_LIMIT_KIB} KiB gz)`)
console.log(`${' '.repeat(12)} ${kib(firstGz)} KiB gz   before the first view paints, the ${first.size} files marked * (limit ${FIRST_VIEW_LIMIT_KIB} KiB gz)`)

if (process.argv.includes('--check') && (gz > TOTAL_LIMIT_KIB * 1024 || firstGz > FIRST_VIEW_LIMIT_KIB * 1024)) {
  console.error('page-size: over the limit')
  process.exit(1)
}

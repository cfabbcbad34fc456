// Prints what the built page (dist/) weighs, file by file, raw and gzipped (gzip -9), and the
// total. The launcher embeds exactly these files.
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'
import { fileURLToPath } from 'node:url'

const dist = fileURLToPath(new URL('../dist/', import.meta.url))
const files = []
;(function walk(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, e.name)
    if (e.isDirectory()) walk(full)
    else files.push(full)
  }
})(dist)

let raw = 0
let gz = 0
const kib = (n) => (n / 1024).toFixed(1).padStart(8)
for (const file of files.sort()) {
  const data = fs.readFileSync(file)
  const zipped = zlib.gzipSync(data, { level: 9 }).length
  raw += data.length
  gz += zipped
  console.log(`${kib(data.length)} KiB ${kib(zipped)} KiB gz  ${path.relative(dist, file)}`)
}
console.log(`${kib(raw)} KiB ${kib(gz)} KiB gz  total, ${files.length} files`)

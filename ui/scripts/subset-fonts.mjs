// Cuts "Roboto Condensed" down to the characters a Hungarian page shows and writes the result to
// src/assets/fonts/, which the stylesheet uses. Per weight: one face with Basic Latin, Latin-1 and
// the punctuation of Hungarian text, and one small face with the four double-acute letters that
// Latin-1 lacks (ő ű Ő Ű); anything else falls back to the system's sans-serif.
//   node scripts/subset-fonts.mjs      (needs fonttools' `pyftsubset` with brotli: scripts/setup)
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import { fileURLToPath } from 'node:url'

const WEIGHTS = [400, 500, 600, 700]
const FACES = {
  // Keep these in step with the unicode-range of the faces in src/styles/_fonts.scss.
  latin: 'U+0000-00FF,U+2013-2014,U+2018-201A,U+201C-201E,U+2022,U+2026,U+2039-203A,U+20AC,U+2122,U+2212',
  hu: 'U+0150-0151,U+0170-0171'
}
const SOURCE = { latin: 'latin', hu: 'latin-ext' }

const src = fileURLToPath(new URL('../node_modules/@fontsource/roboto-condensed/files/', import.meta.url))
const out = fileURLToPath(new URL('../src/assets/fonts/', import.meta.url))

fs.mkdirSync(out, { recursive: true })
for (const weight of WEIGHTS) {
  for (const [face, unicodes] of Object.entries(FACES)) {
    const input = `${src}roboto-condensed-${SOURCE[face]}-${weight}-normal.woff2`
    const output = `${out}roboto-condensed-${face}-${weight}.woff2`
    execFileSync('pyftsubset', [
      input,
      `--unicodes=${unicodes}`,
      '--flavor=woff2',
      '--no-hinting',
      '--desubroutinize',
      `--output-file=${output}`
    ])
    console.log(`${String(fs.statSync(output).size).padStart(6)} B  ${output.slice(out.length)}`)
  }
}

// axe-core, run inside the page (evaluated through the driver, which the page's script policy does
// not cover): the WCAG 2.1 A/AA rules and the best-practice rules that say
// whether the page has its landmarks, its headings in order and its dialogs named.
import fs from 'node:fs'
import { createRequire } from 'node:module'
import assert from 'node:assert/strict'

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
const bestPractice = ['landmark-one-main', 'region', 'aria-dialog-name', 'heading-order']

// The violations as short lines: rule, then the nodes' selectors.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource)
  const violations = await page.evaluate(async (rules) => {
    const tags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']
    const wcag = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] })
    const extra = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] })
    return [...wcag.violations, ...extra.violations].map((v) => ({
      id: v.id,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1, 2).join('').trim()}`)
    }))
  }, bestPractice)
  return violations.map((v) => `${v.id}: ${v.nodes.join(' | ')}`)
}

export async function assertAccessible(page, what) {
  assert.deepEqual(await axeViolations(page), [], `axe-core on ${what}`)
}

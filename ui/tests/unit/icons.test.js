// The page's icons are drawn at build time (build/inlineIcons.js) and, for names known only at run
// time, by FaIcon: both must give the nested SVG that Font Awesome's own script made, since the
// stylesheet and the browser tests select on it.
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { createApp, h } from 'vue'
import { inlineIcons, scriptIcons } from '../../build/inlineIcons.js'
import FaIcon from '../../src/components/FaIcon.js'

const srcDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src')

// What a rendered icon says about itself: the i element's own attributes and the SVG's.
function describeIcon(root) {
  const i = root.querySelector('i')
  const svg = i.querySelector(':scope > svg')
  return {
    iClass: i.getAttribute('class'),
    svgClass: svg.getAttribute('class'),
    prefix: svg.getAttribute('data-prefix'),
    icon: svg.getAttribute('data-icon'),
    hidden: svg.getAttribute('aria-hidden'),
    viewBox: /^0 0 \d+ \d+$/.test(svg.getAttribute('viewBox')),
    path: svg.querySelector('path').getAttribute('d').length > 20,
    fill: svg.querySelector('path').getAttribute('fill')
  }
}

const parse = (markup) => {
  const div = document.createElement('div')
  div.innerHTML = markup
  return div
}

describe('icons written in templates', () => {
  it.each([
    ['<i class="fa-solid fa-play"></i>', { iClass: null, svgClass: 'svg-inline--fa fa-play', prefix: 'fas', icon: 'play' }],
    ['<i class="fa-solid fa-circle-notch fa-spin"></i>', { iClass: null, svgClass: 'svg-inline--fa fa-circle-notch fa-spin', prefix: 'fas', icon: 'circle-notch' }],
    ['<i class="fa-solid fa-cloud-arrow-down fa-4x text-success"></i>', { iClass: 'text-success', svgClass: 'svg-inline--fa fa-cloud-arrow-down fa-4x', prefix: 'fas', icon: 'cloud-arrow-down' }],
    ['<i class="me-2 fa-brands fa-discord" />', { iClass: 'me-2', svgClass: 'svg-inline--fa fa-discord', prefix: 'fab', icon: 'discord' }],
    // An alias is drawn, and named, as the icon it stands for, as the library did.
    ['<i class="fa-solid fa-cog"></i>', { iClass: null, svgClass: 'svg-inline--fa fa-gear', prefix: 'fas', icon: 'gear' }]
  ])('%s', (markup, expected) => {
    expect(describeIcon(parse(inlineIcons(markup)))).toEqual({ ...expected, hidden: 'true', viewBox: true, path: true, fill: 'currentColor' })
  })

  it('keeps the element\'s other attributes and directives, and leaves other elements alone', () => {
    const out = inlineIcons('<p class="fa-solid">x</p><i v-if="busy" class="fa-solid fa-xmark" title="t"></i><img class="a">')
    expect(out).toMatch(/^<p class="fa-solid">x<\/p><i v-if="busy" title="t"><svg class="svg-inline--fa fa-xmark" [^>]*><path [^>]*><\/path><\/svg><\/i><img class="a">$/)
  })

  it.each([
    ['<i class="fa-solid fa-no-such-icon"></i>', 'names no icon of fa-solid'],
    ['<i class="fa-solid fa-play fa-gear"></i>', 'names more than one icon'],
    ['<i class="fa-solid fa-brands fa-play"></i>', 'more than one icon set'],
    ['<i class="fa-solid fa-play">text</i>', 'written in a way the build does not render'],
    ['<i :title="t" class="fa-solid fa-play" v-bind="x > 1"></i>', 'written in a way the build does not render']
  ])('stops the build on %s', (markup, message) => {
    expect(() => inlineIcons(markup, 'X.vue')).toThrow(message)
  })
})

describe('icons named at run time', () => {
  it('holds only the icons named outside the templates', () => {
    const { fas, fab } = scriptIcons(srcDir)
    expect(Object.keys(fas)).toEqual(expect.arrayContaining(['users', 'chart-line', 'chart-gantt']))
    // Drawn by the build only: none of their path data goes into the page's script.
    expect(fas['user-group']).toBeUndefined()
    expect(fab).toEqual({})
  })

  it('draws them as the build draws the templates\' icons', () => {
    const built = describeIcon(parse(inlineIcons('<i class="fa-solid fa-users fa-2x fs-1"></i>')))
    const root = document.createElement('div')
    const app = createApp({ render: () => h(FaIcon, { icon: 'fa-solid fa-users fa-2x', class: 'fs-1' }) })
    app.mount(root)
    expect(describeIcon(root)).toEqual(built)
    expect(root.querySelector('path').getAttribute('d')).toBe(parse(inlineIcons('<i class="fa-solid fa-users"></i>')).querySelector('path').getAttribute('d'))
    app.unmount()
  })
})

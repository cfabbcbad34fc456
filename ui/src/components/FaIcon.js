// An icon whose classes are known only at run time (`icon`: "fa-solid fa-users"), drawn as the
// same nested SVG the build writes for the icons in the templates (build/inlineIcons.js). Classes
// given to the component stay on its i element.
import { h } from 'vue'
import icons from 'virtual:fontawesome-icons'

const PREFIXES = { 'fa-solid': 'fas', 'fa-brands': 'fab' }

export default {
  name: 'FaIcon',
  props: { icon: { type: String, required: true } },
  render() {
    const classes = this.icon.split(/\s+/).filter(Boolean)
    const prefix = PREFIXES[classes.find((c) => c in PREFIXES)] ?? 'fas'
    const pack = icons[prefix]
    const name = classes.map((c) => c.slice(3)).find((n) => n in pack)
    if (!name) return h('i')
    const [width, height, d] = pack[name]
    const modifiers = classes.filter((c) => c.startsWith('fa-') && !(c in PREFIXES) && c !== `fa-${name}`)
    return h('i', [
      h(
        'svg',
        {
          class: ['svg-inline--fa', `fa-${name}`, ...modifiers],
          'data-prefix': prefix,
          'data-icon': name,
          role: 'img',
          viewBox: `0 0 ${width} ${height}`,
          'aria-hidden': 'true'
        },
        [h('path', { fill: 'currentColor', d })]
      )
    ])
  }
}

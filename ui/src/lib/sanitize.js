import DOMPurify from 'dompurify'

// News texts are HTML written on the community forum and shown as markup. Beyond everything that
// could run script (the library's defaults), a news text may not restyle or cover the launcher
// (style elements and attributes), ask the player for anything (forms and their controls), embed
// other pages, turn a picture into hidden links (image maps) or change how the document loads
// (meta, link, base). Addresses stay only when absolute http(s) or mailto; pictures may also be
// data addresses, which the library allows for images alone.
export const SANITIZE_CONFIG = Object.freeze({
  FORBID_TAGS: [
    'style',
    'form',
    'input',
    'button',
    'textarea',
    'select',
    'option',
    'optgroup',
    'datalist',
    'fieldset',
    'output',
    'iframe',
    'frame',
    'frameset',
    'object',
    'embed',
    'portal',
    'area',
    'map',
    'meta',
    'link',
    'base'
  ],
  FORBID_ATTR: ['style', 'usemap', 'form', 'formaction', 'action', 'srcdoc'],
  ALLOWED_URI_REGEXP: /^(?:https?:\/\/|mailto:)/i
})

export function sanitizeHtml(html) {
  if (html === null || html === undefined) return ''
  // Without a usable DOM the library hands its input back untouched; show nothing rather than that.
  if (!DOMPurify.isSupported) return ''
  return DOMPurify.sanitize(String(html), { ...SANITIZE_CONFIG })
}

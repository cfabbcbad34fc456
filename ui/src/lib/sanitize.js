import DOMPurify from 'dompurify'

// News texts are HTML written on the community forum. They are shown as markup, so everything that
// could run script goes: script elements, event-handler attributes and javascript:-style addresses.
// The library's defaults do exactly that and keep formatting, pictures and links.
export const SANITIZE_CONFIG = Object.freeze({})

export function sanitizeHtml(html) {
  if (html === null || html === undefined) return ''
  // Without a usable DOM the library hands its input back untouched; show nothing rather than that.
  if (!DOMPurify.isSupported) return ''
  return DOMPurify.sanitize(String(html), { ...SANITIZE_CONFIG })
}

import { openUrl } from '../native.js'

// A link inside a news text must not navigate the launcher's own window away from the page; web and
// mail addresses open in the player's browser or mail program instead, anything else does nothing.
export function handleNewsLinkClick(event) {
  const anchor = event.target?.closest?.('a[href]')
  if (!anchor) return
  event.preventDefault()
  let url
  try {
    url = new URL(anchor.getAttribute('href'), window.location.href)
  } catch {
    return
  }
  if (['http:', 'https:', 'mailto:'].includes(url.protocol)) openUrl(url.href).catch(() => {})
}

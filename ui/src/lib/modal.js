// The UI kit's modals, as the page's components use them.
import Modal from 'bootstrap/js/dist/modal.js'

// Neither a click beside the dialog nor Escape closes it.
export const STATIC_MODAL = Object.freeze({ backdrop: 'static', keyboard: false })

// The kit keeps one modal object per element; the components look it up rather than keep it in their
// state. In Vue's state it would be wrapped in proxies, and marked raw instead it carries a read-only
// mark that the kit's dispose cannot clear.
// Focus goes back to what opened a dialog once it has gone: the kit's focus trap holds it until then.
const openers = new WeakMap()

function returnFocus(element) {
  const opener = openers.get(element)
  openers.delete(element)
  if (opener?.isConnected && opener !== document.body) opener.focus({ preventScroll: true })
  else element.closest('.page-wrapper')?.focus({ preventScroll: true })
}

export function showModal(element, options) {
  if (!element) return
  if (!openers.has(element)) {
    openers.set(element, document.activeElement)
    element.addEventListener('hidden.bs.modal', () => returnFocus(element), { once: true })
  }
  Modal.getOrCreateInstance(element, options).show()
}

export function hideModal(element) {
  const modal = element ? Modal.getInstance(element) : null
  if (modal) modal.hide()
}

// Hides and drops the modal on `element`, if there is one. Its backdrop lives on <body>: a component
// that leaves the page must not strand it there.
export function disposeModal(element) {
  const modal = element ? Modal.getInstance(element) : null
  if (modal) {
    modal.hide()
    modal.dispose()
    if (openers.has(element)) returnFocus(element)
  }
}

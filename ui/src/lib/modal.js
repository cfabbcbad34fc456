// The UI kit's modals, as the page's components use them.
import Modal from 'bootstrap/js/dist/modal.js'

// Neither a click beside the dialog nor Escape closes it.
export const STATIC_MODAL = Object.freeze({ backdrop: 'static', keyboard: false })

// The kit keeps one modal object per element; the components look it up rather than keep it in their
// state. In Vue's state it would be wrapped in proxies, and marked raw instead it carries a read-only
// mark that the kit's dispose cannot clear.
export function showModal(element, options) {
  if (element) Modal.getOrCreateInstance(element, options).show()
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
  }
}

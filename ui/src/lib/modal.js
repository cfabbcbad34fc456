// The UI kit's modals, as the page's components use them.
import { markRaw } from 'vue'
import Modal from 'bootstrap/js/dist/modal.js'

// Neither a click beside the dialog nor Escape closes it.
export const STATIC_MODAL = Object.freeze({ backdrop: 'static', keyboard: false })

// The modal object on `element`, created once; kept out of Vue's reactivity, which would wrap the
// kit's internals in proxies.
export const createModal = (element, options) => markRaw(Modal.getOrCreateInstance(element, options))

// Hides and drops the modal on `element`, if there is one. Its backdrop lives on <body>: a component
// that leaves the page must not strand it there.
export function disposeModal(element) {
  const modal = element ? Modal.getInstance(element) : null
  if (modal) {
    modal.hide()
    modal.dispose()
  }
}

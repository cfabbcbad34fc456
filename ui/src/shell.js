// The frame as App first shows it (the sidebar beside the loading screen), rendered to markup at
// build time and written into index.html (build/prerenderShell.js). The window can then paint it
// as soon as the stylesheet is in, while the script is still being fetched and run; App's mount
// replaces it with the same elements.
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createMemoryHistory } from 'vue-router'
import Sidebar from './components/Sidebar.vue'
import LoadingScreen from './components/LoadingScreen.vue'
import { createAppRouter } from './router.js'
import store from './store.js'

export async function renderShell() {
  const router = createAppRouter(store, createMemoryHistory())
  await router.push('/')
  await router.isReady()
  const app = createSSRApp({
    render: () => h('div', { class: 'page' }, [h(Sidebar), h('main', { class: 'page-wrapper', tabindex: '-1' }, [h(LoadingScreen)])])
  })
  app.use(router).use(store)
  return renderToString(app)
}

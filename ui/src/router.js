import { createRouter, createWebHistory, START_LOCATION } from 'vue-router'
import HomeView from './views/HomeView.vue'
import NewsView from './views/NewsView.vue'
import ChartView from './views/ChartView.vue'
import SettingsView from './views/SettingsView.vue'

export const routes = [
  { path: '/', name: 'Home', component: HomeView },
  { path: '/news', name: 'News', component: NewsView },
  { path: '/chart', name: 'Chart', component: ChartView },
  { path: '/settings', name: 'Settings', component: SettingsView }
]

// A refused navigation is left pending rather than aborted: the current view stays, nothing is
// shown, and the player's next click replaces it.
const pending = () => new Promise(() => {})

export function navigationGuard(store) {
  return (to, from) => {
    const s = store.state
    if (s.apiConnectionFailed !== false || s.showUninstallDialog || s.progressInstall) return pending()
    if (from === START_LOCATION) return true
    if (s.checkForUpdates || s.processApiConnection) return pending()
    return true
  }
}

export function createAppRouter(store, history = createWebHistory('/')) {
  const router = createRouter({ history, routes })
  router.beforeEach(navigationGuard(store))
  return router
}

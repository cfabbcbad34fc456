import { createRouter, createWebHistory, START_LOCATION } from 'vue-router'
import HomeView from './views/HomeView.vue'

// Home is what the player sees first, so it comes with the frame; the other views (and the chart
// library behind the statistics) are fetched from the launcher's own assets when their route opens.
export const routes = [
  { path: '/', name: 'Home', component: HomeView },
  { path: '/news', name: 'News', component: () => import('./views/NewsView.vue') },
  { path: '/chart', name: 'Chart', component: () => import('./views/ChartView.vue') },
  { path: '/settings', name: 'Settings', component: () => import('./views/SettingsView.vue') }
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

import { createStore } from 'vuex'
import { apiGet, failureCode, statusFailure } from './api.js'

export function initialState() {
  return {
    processApiConnection: false,
    apiConnectionFailed: false,
    // The failure is the server's own answer that it is closed (a status object), not a fault.
    apiMaintenance: false,
    apiIsConnected: false,
    checkForUpdates: false,
    showUninstallDialog: false,
    progressInstall: false,
    newsBadge: false
  }
}

// The status check lives in a mutation so that the action stays a plain commit, like every
// other action here; the request settles later and writes its outcome into the same state.
export const mutations = {
  intializeApp(state) {
    state.apiConnectionFailed = false
    state.apiMaintenance = false
    state.processApiConnection = true
    state.apiIsConnected = false
    return apiGet('/status').then(
      (body) => {
        const code = statusFailure(body)
        state.processApiConnection = false
        if (code === null) {
          state.apiConnectionFailed = false
          state.apiIsConnected = true
          state.checkForUpdates = true
        } else {
          state.apiConnectionFailed = code
          state.apiMaintenance = code === body?.status
        }
      },
      (err) => {
        state.apiConnectionFailed = err.code ?? failureCode(err)
        state.processApiConnection = false
      }
    )
  },
  // The community API is down, yet the game needs only the download server: the player goes on to the
  // views (through the launcher's own update check) and the views say what they cannot show.
  continueOffline(state) {
    state.apiConnectionFailed = false
    state.apiMaintenance = false
    state.checkForUpdates = true
  },
  noUpdate(state) {
    state.checkForUpdates = false
  },
  showUninstallDialog(state) {
    state.showUninstallDialog = true
  },
  dismissUninstallDialog(state) {
    state.showUninstallDialog = false
  },
  setProgressInstall(state, value) {
    state.progressInstall = value
  },
  addNewsBadge(state) {
    state.newsBadge = true
  },
  removeNewsBadge(state) {
    state.newsBadge = false
  }
}

export const actions = Object.fromEntries(
  Object.keys(mutations).map((name) => [name, ({ commit }, payload) => commit(name, payload)])
)

export function createAppStore() {
  return createStore({ state: initialState, mutations, actions, strict: false })
}

export default createAppStore()

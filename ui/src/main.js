import './styles/main.scss'
import { createApp } from 'vue'
import App from './App.vue'
import store from './store.js'
import { createAppRouter } from './router.js'

createApp(App).use(createAppRouter(store)).use(store).mount('#app')

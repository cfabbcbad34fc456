import './styles/main.scss'
import './icons.js'
import '@fortawesome/fontawesome-free/js/fontawesome.js'
import icons from 'virtual:fontawesome-icons'
import { createApp } from 'vue'
import App from './App.vue'
import store from './store.js'
import { createAppRouter } from './router.js'

window.FontAwesome.library.add(...icons)

createApp(App).use(createAppRouter(store)).use(store).mount('#app')

import { createApp } from 'vue';
import App from './App.vue';
import { installFoundation } from './plugins';
import './styles/main.css';

// Development and end-to-end builds answer from the fake core with "?fake=1".
if (__KESTRO_TEST_BUILD__ && new URLSearchParams(location.search).has('fake')) {
  const { installFakeCore } = await import('./bridge/fake/fakeCore');
  installFakeCore();
}

installFoundation(createApp(App)).mount('#app');

// The component gallery of the end-to-end tests: every base component on one page, on the fake
// core. Not part of the shipped build.
import { createApp } from 'vue';
import { installFakeCore } from '@/bridge/fake/fakeCore';
import { installFoundation } from '@/plugins';
import Gallery from './Gallery.vue';
import '@/styles/main.css';

installFakeCore();
installFoundation(createApp(Gallery)).mount('#app');

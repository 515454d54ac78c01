// The component gallery of the end-to-end tests: every base component on one page, on the fake
// core; `?panel=accounts` shows the accounts panel instead, `?panel=dashboard-widgets` the
// dashboard's widgets, `?panel=activity` its look-back widgets. Not part of the shipped build.
import { createApp, type Component } from 'vue';
import { installFakeCore } from '@/bridge/fake/fakeCore';
import { installFoundation } from '@/plugins';
import AccountsGallery from './AccountsGallery.vue';
import ActivityGallery from './ActivityGallery.vue';
import DashboardWidgetsGallery from './DashboardWidgetsGallery.vue';
import Gallery from './Gallery.vue';
import '@/styles/main.css';

const PANELS: Record<string, Component> = {
  accounts: AccountsGallery,
  'dashboard-widgets': DashboardWidgetsGallery,
  activity: ActivityGallery,
};
const root = PANELS[new URLSearchParams(location.search).get('panel') ?? ''] ?? Gallery;

installFakeCore();
installFoundation(createApp(root)).mount('#app');

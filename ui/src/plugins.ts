// What every page of the UI installs on its application: the stores, the translations and the
// click ripple of the buttons.
import type { App } from 'vue';
import { createPinia, type Pinia } from 'pinia';
import { ripple } from '@/directives/ripple';
import { i18n } from '@/i18n';

export function installFoundation(app: App, pinia: Pinia = createPinia()): App {
  app.use(pinia);
  app.use(i18n);
  app.directive('ripple', ripple);
  return app;
}

declare module 'vue' {
  interface GlobalDirectives {
    vRipple: typeof ripple;
  }
}

// Which view the main region shows. There is no URL routing: this value alone selects the view,
// and every start opens the dashboard.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ViewName = 'dashboard' | 'library' | 'game' | 'downloads' | 'settings';

export const useNavigationStore = defineStore('navigation', () => {
  const activeView = ref<ViewName>('dashboard');

  function setView(view: ViewName): void {
    activeView.value = view;
  }

  return { activeView, setView };
});

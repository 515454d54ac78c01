// Which view the main region shows. There is no URL routing: this value alone selects the view,
// and every start opens the dashboard. The settings have no view: they open in the settings dialog.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ViewName = 'dashboard' | 'library' | 'game' | 'downloads';

export const useNavigationStore = defineStore('navigation', () => {
  const activeView = ref<ViewName>('dashboard');

  function setView(view: ViewName): void {
    activeView.value = view;
  }

  // The tab the game page opens on next, when a view sends the player to a given tab (a Play that
  // found no account sends them to the accounts); taken once by the page.
  const requestedGameTab = ref<'news' | 'accounts' | null>(null);
  function openGameTab(tab: 'news' | 'accounts'): void {
    requestedGameTab.value = tab;
    activeView.value = 'game';
  }
  function takeRequestedGameTab(): 'news' | 'accounts' | null {
    const tab = requestedGameTab.value;
    requestedGameTab.value = null;
    return tab;
  }

  return { activeView, setView, requestedGameTab, openGameTab, takeRequestedGameTab };
});

// The page's one copy of the user's settings record. Every change is applied to the page at once
// and written back whole through `update_settings`.
//
// Two rules keep the stored record safe:
// - Nothing is written before a record from the core has been loaded: a change made earlier
//   (during start-up) would otherwise replace the user's stored settings with the page's
//   defaults. Such changes are kept and written over the loaded record once it arrives.
// - One write at a time: the core handles overlapping writes independently, so an older record
//   could land after a newer one. Changes made while a write is under way go out together in
//   the next write, which carries the latest record.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { invoke } from '@/bridge';
import { applySettingsToDocument } from '@/theme/applySettings';
import type { SettingsWire } from '@/types/settings';
import { uiDefaultSettings } from './settingsDefaults';

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<SettingsWire>(uiDefaultSettings());
  const isSettingsOpen = ref(false);
  const isLoading = ref(false);
  const hasLoaded = ref(false);

  // A record from the core has been loaded since start.
  let storedRecordKnown = false;
  // Top-level changes made before that, to be put over the loaded record.
  let changesBeforeLoad: Partial<SettingsWire> = {};
  // Callers whose changes the next write carries.
  let waiting: Waiter[] = [];
  let writing = false;

  function apply(record: SettingsWire): void {
    settings.value = record;
    applySettingsToDocument(record);
    hasLoaded.value = true;
  }

  function snapshot(): SettingsWire {
    return JSON.parse(JSON.stringify(settings.value)) as SettingsWire;
  }

  async function writeNext(): Promise<void> {
    if (writing || !storedRecordKnown || waiting.length === 0) return;
    const batch = waiting;
    waiting = [];
    writing = true;
    isLoading.value = true;
    try {
      await invoke('update_settings', { settings: snapshot() });
      for (const w of batch) w.resolve();
    } catch (error) {
      for (const w of batch) w.reject(error);
    } finally {
      writing = false;
      isLoading.value = false;
      void writeNext();
    }
  }

  function loadSettings(record: SettingsWire): void {
    if (!storedRecordKnown) {
      storedRecordKnown = true;
      record = { ...record, ...changesBeforeLoad };
      changesBeforeLoad = {};
    }
    apply(record);
    void writeNext();
  }

  async function fetchSettings(): Promise<SettingsWire> {
    isLoading.value = true;
    try {
      const record = await invoke('get_settings');
      loadSettings(record);
      console.debug('Settings loaded');
      return record;
    } finally {
      isLoading.value = false;
    }
  }

  // Changes replace top-level keys whole: a nested object among them replaces the record's
  // nested object, so callers pass the complete nested object with their change inside.
  function updateSettings(changes: Partial<SettingsWire>): Promise<void> {
    apply({ ...settings.value, ...changes });
    if (!storedRecordKnown) changesBeforeLoad = { ...changesBeforeLoad, ...changes };
    return new Promise<void>((resolve, reject) => {
      waiting.push({ resolve, reject });
      void writeNext();
    });
  }

  const openSettings = () => void (isSettingsOpen.value = true);
  const closeSettings = () => void (isSettingsOpen.value = false);

  return {
    settings,
    isSettingsOpen,
    isLoading,
    hasLoaded,
    fetchSettings,
    refreshSettings: fetchSettings,
    loadSettings,
    updateSettings,
    openSettings,
    closeSettings,
  };
});

// What the settings dialog shares with its tabs: the working copy they edit, the validation
// messages, and the folded sections.
import { inject, type InjectionKey, type Ref } from 'vue';
import type { SettingsWire } from '@/types/settings';
import type { SettingsSectionId, ValidationField } from './settingsForm';

export interface SettingsDialogContext {
  draft: Ref<SettingsWire>;
  // The translated message of a field, or empty text.
  messageOf: (field: ValidationField) => string;
  isFolded: (id: SettingsSectionId) => boolean;
  toggleSection: (id: SettingsSectionId) => void;
}

export const settingsDialogKey: InjectionKey<SettingsDialogContext> = Symbol('settings-dialog');

export function useSettingsDialog(): SettingsDialogContext {
  const context = inject(settingsDialogKey);
  if (!context) throw new Error('A settings tab must sit inside the settings dialog');
  return context;
}

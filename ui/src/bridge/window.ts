// The shell's window operations for the page's own window ("main"). Loaded on demand (its own
// chunk) by the parts of the page that move or close the window.
import { invoke, windowLabel } from './index';

export interface CurrentWindow {
  label: string;
  minimize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  close(): Promise<void>;
}

export function getCurrentWindow(): CurrentWindow {
  const label = windowLabel();
  return {
    label,
    minimize: async () => void (await invoke('plugin:window|minimize', { label })),
    isMaximized: () => invoke('plugin:window|is_maximized', { label }),
    maximize: async () => void (await invoke('plugin:window|maximize', { label })),
    unmaximize: async () => void (await invoke('plugin:window|unmaximize', { label })),
    close: async () => void (await invoke('plugin:window|close', { label })),
  };
}

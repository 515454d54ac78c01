// What the drop-down and context menus share: entry shapes, icon names and the pictures they
// stand for, and the look of the panel and its entries.
import type { Component } from 'vue';
import { Copy, Ellipsis, LogOut, Pencil, Play, Settings, Star, Tag, Trash2, User } from 'lucide-vue-next';

const shared: Record<string, Component> = {
  edit: Pencil,
  delete: Trash2,
  copy: Copy,
  settings: Settings,
  play: Play,
  user: User,
  logout: LogOut,
  tag: Tag,
};

// How close to the window's edges a menu may come.
export const EDGE_MARGIN = 8;

export const dropdownIcons: Record<string, Component> = { ...shared, more: Ellipsis };
export const contextMenuIcons: Record<string, Component> = { ...shared, star: Star };

export function iconFor(table: Record<string, Component>, name: string | undefined): Component | undefined {
  return name !== undefined && Object.hasOwn(table, name) ? table[name] : undefined;
}

export const MENU_PANEL_CLASS =
  'min-w-[160px] rounded-xl border border-border bg-bg-secondary py-1 shadow-elevated outline-none';
export const MENU_ENTRY_CLASS =
  'flex w-full items-center gap-2 px-3 py-2 text-left text-sm transition-colors hover:bg-bg-hover';

export interface MenuItem {
  separator?: boolean;
  label?: string;
  value?: string;
  icon?: string;
  variant?: 'danger' | string;
  disabled?: boolean;
}

export interface ContextMenuChild {
  label: string;
  value: string;
  checked?: boolean;
  disabled?: boolean;
}

export interface ContextMenuItem extends MenuItem {
  children?: ContextMenuChild[];
  allowCreate?: boolean;
  createPlaceholder?: string;
  createValuePrefix?: string;
  // Shown in a submenu without children.
  emptyLabel?: string;
}

// Keeps Tab and Shift+Tab inside a container (a dialog) while active, and gives focus back to
// the element that had it when the trap ends.
import type { Ref } from 'vue';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

function isRendered(el: HTMLElement): boolean {
  for (let node: HTMLElement | null = el; node; node = node.parentElement) {
    if (getComputedStyle(node).display === 'none') return false;
  }
  return true;
}

export function useFocusTrap(container: Ref<HTMLElement | null | undefined>) {
  let previous: HTMLElement | null = null;
  let listening = false;

  function getFocusableElements(): HTMLElement[] {
    const root = container.value;
    if (!root) return [];
    return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(isRendered);
  }

  function onKeydown(event: KeyboardEvent): void {
    if (event.key !== 'Tab') return;
    const list = getFocusableElements();
    if (list.length === 0) return;
    const first = list[0]!;
    const last = list[list.length - 1]!;
    const active = document.activeElement;
    if (event.shiftKey && active === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  }

  function activate(): void {
    previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    getFocusableElements()[0]?.focus();
    if (!listening) {
      document.addEventListener('keydown', onKeydown);
      listening = true;
    }
  }

  function deactivate(): void {
    if (listening) {
      document.removeEventListener('keydown', onKeydown);
      listening = false;
    }
    const back = previous;
    previous = null;
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  return { activate, deactivate, getFocusableElements };
}

// The skip link: shown while it has keyboard focus; it moves focus to its target.
import { ref } from 'vue';

export function useSkipLink(targetId: string) {
  const isVisible = ref(false);
  const show = () => void (isVisible.value = true);
  const hide = () => void (isVisible.value = false);

  function skipToTarget(): void {
    const target = document.getElementById(targetId);
    if (target) {
      target.focus();
      target.scrollIntoView({ behavior: 'smooth' });
    }
    hide();
  }

  function handleKeydown(event: KeyboardEvent): void {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    skipToTarget();
  }

  return { isVisible, show, hide, skipToTarget, handleKeydown };
}

import { getCurrentInstance } from 'vue';

// Whether the parent listens to one of the component's events. Some payloads cost a forced
// layout to build (a scroller's heights), and on a scroll that is a cost paid for nobody when
// the parent does not listen.
export function useListened(event: string): () => boolean {
  const instance = getCurrentInstance();
  const key = `on${event.charAt(0).toUpperCase()}${event.slice(1)}`;
  return () => Boolean(instance?.vnode.props?.[key]);
}

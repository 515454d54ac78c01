import { getCurrentInstance } from 'vue';

// The element id a component derives when the caller gives none: its prefix and the component
// instance's number, or `fallback` when there is no instance.
export function instanceId(prefix: string, fallback: string): string {
  const uid = getCurrentInstance()?.uid;
  return uid === undefined ? `${prefix}${fallback}` : `${prefix}${uid}`;
}

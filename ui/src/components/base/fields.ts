// The framed row of the labelled fields (text field, slider): border, focus ring, error and
// disabled looks.
export function fieldRowClass(error: string, disabled: boolean): string[] {
  return [
    'flex items-center rounded-xl border bg-bg-tertiary/70 px-3 focus-within:ring-2',
    error ? 'border-status-error/60 focus-within:ring-status-error/40' : 'border-border focus-within:ring-gold/40',
    disabled ? 'cursor-not-allowed opacity-60' : '',
  ];
}

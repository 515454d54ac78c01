// What the two button components share: their colour schemes' names and ripple colours.
export type ButtonVariant = 'primary' | 'secondary' | 'ghost' | 'danger';

export const RIPPLE_COLOR: Record<ButtonVariant, string> = {
  primary: 'rgba(10, 10, 10, 0.3)',
  secondary: 'rgba(212, 175, 55, 0.2)',
  ghost: 'rgba(212, 175, 55, 0.2)',
  danger: 'rgba(255, 255, 255, 0.3)',
};

// Loading tips of the splash and the welcome screen; the same French texts in every language.
export const splashTips = [
  'On chauffe les serveurs...',
  'On apprivoise les pixies du téléchargement...',
  'On aligne les fragments...',
  'On dépoussière le cache magique...',
  'On prépare une potion de bits...',
] as const;

export function randomSplashTip(): string {
  return splashTips[Math.floor(Math.random() * splashTips.length)]!;
}
